#pragma once
// Injectable time source. Timing rules (retry waits, speed windows, culling
// ticks, debounce periods) read time and sleep through a Clock so tests can
// drive them with FakeClock instead of sleeping. RealClock is stateless and
// thread-safe; FakeClock is thread-safe.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace qorv {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for stored timestamps).
  virtual WallTime Now() const = 0;
  // Monotonic time (for intervals and deadlines).
  virtual SteadyTime Mono() const = 0;
  // Sleeps for `d` or until `ctx` is cancelled (ctx may be null). Gives true
  // when the full duration passed, false when cancelled first.
  virtual bool Sleep(const ContextPtr& ctx, Duration d) const = 0;
};

// The process's real clock.
const std::shared_ptr<Clock>& RealClock();

// A clock that moves only when told. Sleepers wake when Advance passes their
// wake time or their context is cancelled.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime Now() const override;
  SteadyTime Mono() const override;
  bool Sleep(const ContextPtr& ctx, Duration d) const override;

  void Advance(Duration d);
  // Number of threads currently inside Sleep.
  int Sleepers() const;
  // Blocks (really) until at least n threads sleep, or the real timeout ends.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The durations asked of Sleep so far, in order.
  std::vector<Duration> SleepLog() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Duration offset_{0};
  WallTime wall_start_;
  SteadyTime mono_start_;
  mutable int sleepers_ = 0;
  mutable std::vector<Duration> sleep_log_;
};

}  // namespace qorv
