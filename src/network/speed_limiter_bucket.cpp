#include "network/speed_limiter_bucket.h"

#include <algorithm>
#include <cmath>

namespace qorv::network {

Duration TokenBucket::Reservation::DelayFrom(SteadyTime now) const {
  if (!ok || time_to_act <= now) return Duration::zero();
  return time_to_act - now;
}

TokenBucket::TokenBucket(double rate, int64_t burst, std::shared_ptr<Clock> clock)
    : rate_(rate), burst_(burst), clock_(std::move(clock)), tokens_(static_cast<double>(burst)) {
  last_ = clock_->Mono();
  last_event_ = last_;
}

Duration TokenBucket::durationFromTokens(double tokens) const {
  if (rate_ <= 0) return Duration::zero();
  return Duration(static_cast<int64_t>(std::ceil(tokens / rate_ * 1e9)));
}

double TokenBucket::tokensFromDuration(Duration d) const {
  if (rate_ <= 0) return 0;
  return static_cast<double>(d.count()) * 1e-9 * rate_;
}

double TokenBucket::advanceLocked(SteadyTime now, SteadyTime& last) const {
  last = std::min(last_, now);
  double tokens = tokens_ + tokensFromDuration(now - last);
  return std::min(tokens, static_cast<double>(burst_));
}

double TokenBucket::TokensAt(SteadyTime now) const {
  std::lock_guard lock(mu_);
  SteadyTime last;
  return advanceLocked(now, last);
}

TokenBucket::Reservation TokenBucket::ReserveAt(SteadyTime now, int64_t n) {
  Reservation r;
  if (n > burst_) return r;
  std::lock_guard lock(mu_);
  SteadyTime last;
  double tokens = advanceLocked(now, last) - static_cast<double>(n);
  Duration wait = tokens < 0 ? durationFromTokens(-tokens) : Duration::zero();
  r.ok = true;
  r.tokens = n;
  r.time_to_act = now + wait;
  last_ = now;
  tokens_ = tokens;
  last_event_ = r.time_to_act;
  return r;
}

void TokenBucket::CancelAt(const Reservation& r, SteadyTime now) {
  if (!r.ok || r.tokens == 0 || r.time_to_act < now) return;
  std::lock_guard lock(mu_);
  // Tokens promised to reservations made after this one stay promised.
  double restore = static_cast<double>(r.tokens) - tokensFromDuration(last_event_ - r.time_to_act);
  if (restore <= 0) return;
  SteadyTime last;
  double tokens = advanceLocked(now, last) + restore;
  tokens_ = std::min(tokens, static_cast<double>(burst_));
  last_ = now;
  if (r.time_to_act == last_event_) {
    SteadyTime prev = r.time_to_act - durationFromTokens(static_cast<double>(r.tokens));
    if (prev >= now) last_event_ = prev;
  }
}

Status TokenBucket::WaitN(const ContextPtr& ctx, int64_t n) {
  if (auto err = CtxErr(ctx)) return Fail(err);
  if (n > burst_) return Fail(Errorf("rate: Wait(n={}) exceeds limiter's burst {}", n, burst_));
  SteadyTime now = clock_->Mono();
  Reservation r = ReserveAt(now, n);
  Duration delay = r.DelayFrom(now);
  if (delay <= Duration::zero()) return Ok();
  if (!clock_->Sleep(ctx, delay)) {
    CancelAt(r, clock_->Mono());
    return Fail(CtxErr(ctx));
  }
  return Ok();
}

}  // namespace qorv::network
