#pragma once
// Bandwidth limits in bytes per second.
//
// SpeedLimiter wraps a TokenBucket whose rate is the limit and whose burst is
// a tenth of a second of traffic, but never less than 128 KiB; a new bucket
// starts full. A limit of 0 or less means unlimited (no bucket). The download
// manager owns one global limiter; a task with its own limit gets a second
// one, and every write waits on both at once through WaitDual.
//
// Thread-safe: any number of workers wait concurrently while the UI changes
// the limit. The lock only guards the bucket reference, never a sleep, so
// SetLimit never waits for sleepers; a waiter that took the old bucket
// finishes its current step against it. Shared through shared_ptr between
// the manager and the downloaders that use it.

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "network/speed_limiter_bucket.h"

namespace qorv::network {

class SpeedLimiter {
 public:
  // The smallest burst a bucket gets, so small limits still let whole
  // reads through in one step.
  static constexpr int64_t kMinBurst = 128 * 1024;

  // `clock` drives the buckets and the waits (the real clock when null).
  explicit SpeedLimiter(int64_t limit, std::shared_ptr<Clock> clock = nullptr);

  SpeedLimiter(const SpeedLimiter&) = delete;
  SpeedLimiter& operator=(const SpeedLimiter&) = delete;

  // Records the limit and installs a new, full bucket for it (or none when
  // limit <= 0). Setting the same limit again refills the bucket.
  void SetLimit(int64_t limit);
  // The limit as last set.
  int64_t GetLimit() const;
  // The current bucket, or null when unlimited.
  std::shared_ptr<TokenBucket> Bucket() const;

  // Waits until n bytes may pass this limiter alone, in steps of at most one
  // burst. Gives ctx's error when it ends first.
  Status Wait(const ContextPtr& ctx, int64_t n);

  // max(limit / 10, kMinBurst) for limit > 0.
  static int64_t BurstFor(int64_t limit);

 private:
  const std::shared_ptr<Clock> clock_;  // set at construction

  mutable std::shared_mutex mu_;
  std::shared_ptr<TokenBucket> bucket_;  // guarded by mu_; null: unlimited
  int64_t limit_ = 0;                    // guarded by mu_
};

std::shared_ptr<SpeedLimiter> NewSpeedLimiter(int64_t limit, std::shared_ptr<Clock> clock = nullptr);

// Waits until n bytes may pass both limiters (either may be null or
// unlimited). Both buckets are charged at the same instant and the caller
// sleeps for the longer of the two delays, in steps no larger than the
// smaller burst. When ctx ends during a sleep, the tokens of that step go
// back to both buckets and ctx's error is returned.
Status WaitDual(const ContextPtr& ctx, SpeedLimiter* global, SpeedLimiter* task, int64_t n);
inline Status WaitDual(const ContextPtr& ctx, const std::shared_ptr<SpeedLimiter>& global,
                       const std::shared_ptr<SpeedLimiter>& task, int64_t n) {
  return WaitDual(ctx, global.get(), task.get(), n);
}

}  // namespace qorv::network
