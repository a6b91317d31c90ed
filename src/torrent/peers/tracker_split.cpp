/*
 * Sorts tracker URLs by scheme into one flat managed list and the remaining tiers, leaving out
 * those that do not parse.
 */
#include "torrent/peers/tracker_split.h"

#include <algorithm>

#include "base/quote.h"

namespace qorv::torrent {

ManagedTrackerSplit SplitManagedTrackerTiers(const TrackerTiers& tiers) {
  ManagedTrackerSplit out;
  for (const auto& tier : tiers) {
    std::vector<std::string> kept;
    for (const auto& raw : tier) {
      std::string url(TrimSpace(raw));
      auto u = ParseTrackerURL(url);
      if (!u) continue;
      const std::string& s = u->Scheme;
      if (s == "http" || s == "https" || s == "udp" || s == "udp4" || s == "udp6") {
        // Compared as trimmed text across all tiers: a URL found in two tiers is listed once, but
        // spellings that differ in case both stay.
        if (std::find(out.managed.begin(), out.managed.end(), url) == out.managed.end()) out.managed.push_back(url);
        continue;
      }
      kept.push_back(std::move(url));
    }
    if (!kept.empty()) out.remaining.push_back(std::move(kept));
  }
  return out;
}

}  // namespace qorv::torrent
