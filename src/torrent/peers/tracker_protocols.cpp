/*
 * Filters tracker URLs by the user's protocol switches, each level built on the one below: the
 * tier filter calls the list filter, which asks the URL check about each entry.
 */
#include "torrent/peers/tracker_protocols.h"

namespace qorv::torrent {

bool TrackerURLAllowedByProtocol(std::string_view url, const std::optional<TrackerProtocolPolicy>& policy) {
  if (!policy) return true;
  auto u = ParseTrackerURL(url);
  if (!u) return false;
  const std::string& s = u->Scheme;
  // With TCP off and HTTPS on, an https URL is refused, while a udp URL still passes if UDP is on.
  if (s == "http") return policy->TCP && policy->HTTP;
  if (s == "https") return policy->TCP && policy->HTTPS;
  if (s == "ws") return policy->TCP && policy->WS;
  if (s == "wss") return policy->TCP && policy->WSS;
  if (s == "udp" || s == "udp4" || s == "udp6") return policy->UDP;
  return false;
}

std::vector<std::string> FilterTrackerURLsByProtocol(const std::vector<std::string>& urls,
                                                     const std::optional<TrackerProtocolPolicy>& policy) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    if (TrackerURLAllowedByProtocol(url, policy)) out.push_back(url);
  }
  return out;
}

TrackerTiers FilterTrackerTiersByProtocol(const TrackerTiers& tiers, const std::optional<TrackerProtocolPolicy>& policy) {
  if (!policy) return tiers;
  TrackerTiers out;
  for (const auto& tier : tiers) {
    auto kept = FilterTrackerURLsByProtocol(tier, policy);
    // With UDP off, {{udp A}, {http B}} becomes {{http B}}, so later tiers move up.
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace qorv::torrent
