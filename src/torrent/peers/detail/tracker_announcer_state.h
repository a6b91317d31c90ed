#pragma once
// Internal: the announcer's per-tracker state and the report of one
// attempt, shared by the announcer's two source files.

#include "torrent/peers/tracker_announcer.h"

namespace qorv::torrent {

struct TrackerAnnouncer::Endpoint {
  std::string url;  // trimmed; the limiter and status key
  std::string label;
  std::unique_ptr<TrackerClient> client;
  // Loop thread only:
  SteadyTime next;
  AnnounceEvent pending = AnnounceEvent::kStarted;
  bool in_flight = false;
  int failures = 0;
  Duration failure_minimum{0};  // the last valid minimum interval
  bool ever_attempted = false;  // such trackers get "stopped"
  bool completed_sent = false;
  bool empty_expedited_used = false;  // the one short delay after an empty answer
};

struct TrackerAnnouncer::Attempt {
  Endpoint* ep = nullptr;
  AnnounceEvent event = AnnounceEvent::kNone;
  uint16_t listen_port = 0;
  Result<TrackerAnnounceResponse> result;
  Stamp ended;
};

}  // namespace qorv::torrent
