#include "network/speed_limiter.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace qorv::network {

namespace {
std::shared_ptr<TokenBucket> makeBucket(int64_t limit, const std::shared_ptr<Clock>& clock) {
  if (limit <= 0) return nullptr;
  return std::make_shared<TokenBucket>(static_cast<double>(limit), SpeedLimiter::BurstFor(limit), clock);
}
}  // namespace

int64_t SpeedLimiter::BurstFor(int64_t limit) { return std::max(limit / 10, kMinBurst); }

SpeedLimiter::SpeedLimiter(int64_t limit, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : RealClock()), bucket_(makeBucket(limit, clock_)), limit_(limit) {}

std::shared_ptr<SpeedLimiter> NewSpeedLimiter(int64_t limit, std::shared_ptr<Clock> clock) {
  return std::make_shared<SpeedLimiter>(limit, std::move(clock));
}

void SpeedLimiter::SetLimit(int64_t limit) {
  auto bucket = makeBucket(limit, clock_);
  std::unique_lock lock(mu_);
  limit_ = limit;
  bucket_ = std::move(bucket);
}

int64_t SpeedLimiter::GetLimit() const {
  std::shared_lock lock(mu_);
  return limit_;
}

std::shared_ptr<TokenBucket> SpeedLimiter::Bucket() const {
  std::shared_lock lock(mu_);
  return bucket_;
}

Status SpeedLimiter::Wait(const ContextPtr& ctx, int64_t n) {
  auto bucket = Bucket();
  if (!bucket) return Ok();
  while (n > 0) {
    int64_t step = std::max<int64_t>(std::min(bucket->Burst(), n), 1);
    if (auto st = bucket->WaitN(ctx, step); !st) return st;
    n -= step;
  }
  return Ok();
}

Status WaitDual(const ContextPtr& ctx, SpeedLimiter* global, SpeedLimiter* task, int64_t n) {
  if (n <= 0) return Ok();
  std::array<std::shared_ptr<TokenBucket>, 2> buckets;
  size_t count = 0;
  for (SpeedLimiter* limiter : {global, task}) {
    if (!limiter) continue;
    if (auto bucket = limiter->Bucket()) buckets[count++] = std::move(bucket);
  }
  if (count == 0) return Ok();

  int64_t min_burst = buckets[0]->Burst();
  for (size_t i = 1; i < count; ++i) min_burst = std::min(min_burst, buckets[i]->Burst());
  const std::shared_ptr<Clock>& clock = buckets[0]->GetClock();

  std::array<TokenBucket::Reservation, 2> reservations;
  while (n > 0) {
    int64_t step = std::min(n, min_burst);
    if (step <= 0) step = 1;
    SteadyTime now = clock->Mono();
    Duration wait = Duration::zero();
    for (size_t i = 0; i < count; ++i) {
      reservations[i] = buckets[i]->ReserveAt(now, step);
      wait = std::max(wait, reservations[i].DelayFrom(now));
    }
    if (wait > Duration::zero() && !clock->Sleep(ctx, wait)) {
      SteadyTime cancel_at = clock->Mono();
      for (size_t i = 0; i < count; ++i) buckets[i]->CancelAt(reservations[i], cancel_at);
      return Fail(CtxErr(ctx));
    }
    n -= step;
  }
  return Ok();
}

}  // namespace qorv::network
