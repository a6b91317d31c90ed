/*
 * Offers one time interface in two forms: the system's clocks, and a fake whose time moves only
 * through Advance. The fake adds one offset to both its start points, so wall and steady time move
 * together. Its sleepers and the tests driving them share one mutex and condition variable: a
 * sleeper counts itself in, WaitForSleepers sees it, and Advance releases it.
 */
#include "base/clock.h"

#include <thread>

#include "base/cancel_wake.h"

namespace qorv {

namespace {
class RealClockImpl : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Mono() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const ContextPtr& ctx, Duration d) const override {
    // Nothing to wait for, yet a cancelled context still gives false.
    if (d <= Duration::zero()) return !(ctx && ctx->Done());
    if (!ctx) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !ctx->WaitFor(d);
  }
};
}  // namespace

const std::shared_ptr<Clock>& RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClockImpl>();
  return clock;
}

FakeClock::FakeClock(WallTime start) : wall_start_(start), mono_start_(SteadyTime(std::chrono::hours(1))) {}

WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

SteadyTime FakeClock::Mono() const {
  std::lock_guard lock(mu_);
  return mono_start_ + offset_;
}

bool FakeClock::Sleep(const ContextPtr& ctx, Duration d) const {
  const Context::Registration reg = WakeOnCancel(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  sleep_log_.push_back(d);
  Duration wake = offset_ + d;
  ++sleepers_;
  // For WaitForSleepers, which waits on the same cv_.
  cv_.notify_all();
  cv_.wait(lock, [&] { return offset_ >= wake || (ctx && ctx->Done()); });
  --sleepers_;
  // Elapsed time wins over cancellation: 5 s begun at offset 10 s gives true from offset 15 s,
  // even with the context done.
  bool full = offset_ >= wake;
  lock.unlock();
  return full;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  offset_ += d;
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

std::vector<Duration> FakeClock::SleepLog() const {
  std::lock_guard lock(mu_);
  return sleep_log_;
}

}  // namespace qorv
