#pragma once
// What every tracker reply the decoders accept promises the announcer:
// counts absent or not negative, and peers the engine can dial (a port,
// IPv4-mapped addresses as IPv4), none twice.
#include <set>
#include <string>

#include "torrent/peers/tracker_announce.h"

namespace qorv::fuzz {

inline void CheckTrackerReply(const torrent::TrackerAnnounceResponse& reply) {
  if ((reply.seeders && *reply.seeders < 0) || (reply.leechers && *reply.leechers < 0)) __builtin_trap();
  std::set<std::string> seen;
  for (const torrent::TrackerPeer& p : reply.peers) {
    const auto address = p.endpoint.address();
    if (p.endpoint.port() == 0) __builtin_trap();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) __builtin_trap();
    if (!seen.insert(address.to_string() + "|" + std::to_string(p.endpoint.port())).second) __builtin_trap();
  }
}

}  // namespace qorv::fuzz
