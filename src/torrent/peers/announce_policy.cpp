#include "torrent/peers/announce_policy.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace qorv::torrent {

namespace {

using std::chrono::seconds;

// Back-off steps by failure count, the last one repeating. A seeding task
// can afford to wait longer: it needs no peers to make progress.
constexpr std::array<Duration, 6> kLeechingBackoff = {seconds(60),  seconds(120),  seconds(300),
                                                      seconds(600), seconds(1200), seconds(1800)};
constexpr std::array<Duration, 7> kSeedingBackoff = {seconds(60),   seconds(120),  seconds(300), seconds(600),
                                                     seconds(1200), seconds(1800), seconds(3600)};

// The hash starts one digit short of the usual FNV-1a offset basis. Keep
// both constants as they are: the same task, tracker and failure count
// must give the same delay across restarts and versions.
constexpr uint64_t kJitterHashStart = 1469598103934665603ULL;
constexpr uint64_t kJitterHashPrime = 1099511628211ULL;

uint64_t hashText(uint64_t h, std::string_view text) {
  for (unsigned char b : text) {
    h ^= b;
    h *= kJitterHashPrime;
  }
  h ^= 0xff;
  h *= kJitterHashPrime;
  return h;
}

}  // namespace

std::optional<Duration> TrackerAnnouncePolicy::ValidServerDuration(int64_t s) const {
  if (s < 1) return std::nullopt;
  // Compare in seconds so that no product can overflow.
  if (s > std::chrono::duration_cast<seconds>(max_server).count()) return std::nullopt;
  Duration d = seconds(s);
  if (d > max_server) return std::nullopt;
  return d;
}

TrackerAnnouncePolicy::SuccessDelay TrackerAnnouncePolicy::SuccessfulDelay(int64_t interval_seconds,
                                                                          int64_t min_interval_seconds) const {
  Duration floor = regular_min;
  if (auto m = ValidServerDuration(min_interval_seconds); m && *m > floor) floor = *m;
  Duration interval = ValidServerDuration(interval_seconds).value_or(invalid_fallback);
  return {std::max(interval, floor), floor};
}

Duration TrackerAnnouncePolicy::FailureDelay(std::string_view task_id, int failures, std::string_view tracker_url,
                                             bool seeding, Duration failure_minimum) const {
  failures = std::max(failures, 1);
  auto pick = [&](const auto& steps) {
    return steps[std::min<size_t>(static_cast<size_t>(failures), steps.size()) - 1];
  };
  Duration step = seeding ? pick(kSeedingBackoff) : pick(kLeechingBackoff);
  return std::max(DeterministicTrackerJitter(step, task_id, tracker_url, failures), failure_minimum);
}

Duration DeterministicTrackerJitter(Duration base, std::string_view task_id, std::string_view tracker_url,
                                    int failures) {
  if (base <= Duration::zero()) return Duration::zero();
  uint64_t h = kJitterHashStart;
  h = hashText(h, task_id);
  h = hashText(h, tracker_url);
  h = hashText(h, std::to_string(failures));
  const int64_t q = base.count() / 10;
  if (q == 0) return base;
  return base - Duration(q) + Duration(static_cast<int64_t>(h % static_cast<uint64_t>(q + 1)));
}

}  // namespace qorv::torrent
