#pragma once
// The rate of a growing byte counter (a task's web-seed bytes): fed
// whenever the task is looked at (the task core's sample about once a
// second, a details view), it answers the bytes per second between the
// newest sample and the oldest one still inside the window, keeping one
// older sample as the base so a slow poller still gets a rate. A counter
// that goes backwards starts over. Thread-safe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace qorv::torrent {

class ByteRateSampler {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough to smooth sources that send in bursts: a server throttled
  // in whole-second steps (nginx's limit_rate) gives 3 or 4 bursts in a 3 s
  // window, a third off either way; over 5 s it stays within a fifth.
  static constexpr std::chrono::milliseconds kDefaultWindow{5000};

  explicit ByteRateSampler(std::chrono::milliseconds window = kDefaultWindow) : window_(window) {}

  // Records `total` bytes at `now` and answers the rate; 0 until two
  // samples lie apart in time.
  double Sample(int64_t total, Clock::time_point now);
  double Sample(int64_t total) { return Sample(total, Clock::now()); }

 private:
  struct Point {
    Clock::time_point at;
    int64_t total;
  };
  const std::chrono::milliseconds window_;
  std::mutex mu_;
  std::deque<Point> points_;  // guarded by mu_; oldest first
};

}  // namespace qorv::torrent
