#pragma once
// Timing rules of the system's own tracker announcing: the delay before the
// next announce to one tracker after an answer or after a run of failures,
// and the time-outs of one announce. Pure values and functions, safe from
// any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace qorv::torrent {

struct TrackerAnnouncePolicy {
  // Floor of every delay after a successful announce.
  Duration regular_min = std::chrono::minutes(5);
  // Interval used when a tracker's interval is missing or out of range.
  Duration invalid_fallback = std::chrono::minutes(30);
  // Largest interval or minimum interval accepted from a tracker.
  Duration max_server = std::chrono::hours(24);
  // Time-out of one HTTP or HTTPS announce.
  Duration http_timeout = std::chrono::seconds(15);
  // Time-out of one UDP announce (connect and announce with retransmissions).
  Duration udp_timeout = std::chrono::seconds(104);
  // Whole budget of the "stopped" announces when a task's announcer closes.
  Duration stopped_timeout = std::chrono::seconds(3);

  // A tracker's duration in seconds, accepted when 1 <= seconds and the
  // duration is at most max_server.
  std::optional<Duration> ValidServerDuration(int64_t seconds) const;

  struct SuccessDelay {
    Duration delay;  // until the next regular announce
    Duration floor;  // max(regular_min, valid minimum interval)
  };
  // After a successful answer: the tracker's interval (invalid_fallback
  // when out of range, never capped), raised to the floor.
  SuccessDelay SuccessfulDelay(int64_t interval_seconds, int64_t min_interval_seconds) const;

  // After `failures` failures in a row (below 1 counts as 1): the back-off
  // step, shortened by DeterministicTrackerJitter, raised to
  // `failure_minimum` (the last valid minimum interval of that tracker).
  Duration FailureDelay(std::string_view task_id, int failures, std::string_view tracker_url, bool seeding,
                        Duration failure_minimum) const;
};

// The values the system uses; nothing changes them at run time.
inline constexpr TrackerAnnouncePolicy kDefaultTrackerAnnouncePolicy{};

// Shortens `base` by up to a tenth, by a hash of the task, the tracker and
// the failure count, so that retries of different tasks and trackers
// spread out while the same inputs always give the same delay. The result
// lies in [base - base/10, base]; base <= 0 gives 0.
Duration DeterministicTrackerJitter(Duration base, std::string_view task_id, std::string_view tracker_url,
                                    int failures);

}  // namespace qorv::torrent
