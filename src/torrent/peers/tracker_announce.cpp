/*
 * Converts the raw peers of a tracker's answer into endpoints for the engine, dropping unusable
 * entries and repeats, and holds small helpers for event names and counts.
 */
#include "torrent/peers/tracker_announce.h"

#include <algorithm>
#include <set>

namespace qorv::torrent {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> addressFromBytes(const std::string& b) {
  if (b.size() == 4) {
    ip::address_v4::bytes_type v4;
    std::copy(b.begin(), b.end(), v4.begin());
    return ip::address(ip::make_address_v4(v4));
  }
  if (b.size() == 16) {
    ip::address_v6::bytes_type v6;
    std::copy(b.begin(), b.end(), v6.begin());
    auto a = ip::make_address_v6(v6);
    if (a.is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a));
    return ip::address(a);
  }
  return std::nullopt;
}

constexpr int64_t kMaxTrackerPort = 65535;

}  // namespace

std::string_view AnnounceEventName(AnnounceEvent event) {
  switch (event) {
    case AnnounceEvent::kCompleted: return "completed";
    case AnnounceEvent::kStarted: return "started";
    case AnnounceEvent::kStopped: return "stopped";
    case AnnounceEvent::kNone: break;
  }
  return "";
}

std::optional<int64_t> NonNegativeTrackerCount(int64_t count) {
  if (count < 0) return std::nullopt;
  return count;
}

std::vector<TrackerPeer> TrackerPeersToEngine(const std::vector<RawTrackerPeer>& peers) {
  std::vector<TrackerPeer> out;
  std::set<ip::tcp::endpoint> seen;
  for (const auto& p : peers) {
    auto addr = addressFromBytes(p.address_bytes);
    // The range is checked on the 64-bit value, before the cast below: 65537 would otherwise wrap
    // to port 1.
    if (!addr || p.port <= 0 || p.port > kMaxTrackerPort) continue;
    ip::tcp::endpoint ep(*addr, static_cast<unsigned short>(p.port));
    if (!seen.insert(ep).second) continue;
    TrackerPeer peer{ep, std::nullopt};
    if (p.peer_id) {
      // Starts as zeros and takes at most 20 bytes, so a 3-byte id is followed by 17 zeros and a
      // longer one is cut.
      Hash20 id{};
      std::copy_n(p.peer_id->begin(), std::min(p.peer_id->size(), id.size()), id.begin());
      peer.peer_id = id;
    }
    out.push_back(std::move(peer));
  }
  return out;
}

}  // namespace qorv::torrent
