#pragma once
// Which of a task's trackers the system announces itself: the HTTP, HTTPS
// and UDP ones. The rest (WebSocket trackers and any other scheme) stay
// with the engine. Pure function.

#include <string>
#include <vector>

#include "torrent/peers/tracker_url.h"

namespace qorv::torrent {

struct ManagedTrackerSplit {
  std::vector<std::string> managed;  // trimmed, each text once, in tier order
  TrackerTiers remaining;            // for the engine; empty tiers dropped
};

// Per tier and URL in order: the trimmed URL must parse with a host (else
// it reaches neither side); "http", "https", "udp", "udp4" and "udp6" (any
// case) join the managed list unless the same text is already there (a
// repeat reaches neither side; a repeat in other letter case is another
// text); every other URL stays in its tier for the engine.
ManagedTrackerSplit SplitManagedTrackerTiers(const TrackerTiers& tiers);

}  // namespace qorv::torrent
