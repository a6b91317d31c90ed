#pragma once
// The tracker protocol filter: which tracker URLs the user's protocol
// switches allow. The download engine applies it to every task's tiers and
// to the global trackers, the inspector to its tiers, and the download
// task manager to the effective global tracker list. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torrent/peers/tracker_url.h"

namespace qorv::torrent {

// The six switches of the settings. TCP is the master switch of the four
// schemes over TCP; UDP alone governs "udp", "udp4" and "udp6".
struct TrackerProtocolPolicy {
  bool TCP = true;
  bool UDP = true;
  bool HTTP = true;
  bool HTTPS = true;
  bool WS = true;
  bool WSS = true;
};

// No policy: allowed. Otherwise the trimmed URL must parse with a host and
// its lower-cased scheme must be switched on; any other scheme never is.
bool TrackerURLAllowedByProtocol(std::string_view url, const std::optional<TrackerProtocolPolicy>& policy);

// A new list of the allowed URLs in their order, texts unchanged (not
// trimmed), duplicates kept; without a policy, a copy of every URL.
std::vector<std::string> FilterTrackerURLsByProtocol(const std::vector<std::string>& urls,
                                                     const std::optional<TrackerProtocolPolicy>& policy);

// Every tier filtered, tiers left empty dropped, order kept; without a
// policy, the tiers as they are.
TrackerTiers FilterTrackerTiersByProtocol(const TrackerTiers& tiers, const std::optional<TrackerProtocolPolicy>& policy);

}  // namespace qorv::torrent
