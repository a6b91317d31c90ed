#pragma once
// A token-bucket rate limiter: `rate` tokens per second flow into a bucket
// that holds at most `burst` tokens. Callers reserve tokens at an instant and
// learn how long to wait before using them; a reservation can be cancelled,
// which gives back the tokens that no later reservation has already counted
// on. One token is one byte for the speed limiter.
//
// Thread-safe: any number of waiters reserve concurrently. The rate and the
// burst are fixed at construction (the speed limiter replaces the bucket to
// change them), so a reservation never has to be re-timed. Owned through
// shared_ptr by its SpeedLimiter and by waiters that are still using it
// after the limiter has switched to a new bucket.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qorv::network {

class TokenBucket {
 public:
  // One reservation of `tokens` tokens, usable from `time_to_act` on.
  // `ok` is false when the bucket refused it (more tokens than the burst).
  struct Reservation {
    bool ok = false;
    int64_t tokens = 0;
    SteadyTime time_to_act{};

    // How long after `now` the reserved tokens may be used (0 when due).
    Duration DelayFrom(SteadyTime now) const;
  };

  // A full bucket (tokens == burst). `clock` must not be null.
  TokenBucket(double rate, int64_t burst, std::shared_ptr<Clock> clock);

  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  double Rate() const { return rate_; }
  int64_t Burst() const { return burst_; }
  const std::shared_ptr<Clock>& GetClock() const { return clock_; }

  // Reserves n tokens at `now`; refuses (ok == false) when n > burst.
  Reservation ReserveAt(SteadyTime now, int64_t n);
  // Undoes `r` at `now` as far as later reservations allow: the tokens it
  // took go back into the bucket, less those already promised to
  // reservations made after it.
  void CancelAt(const Reservation& r, SteadyTime now);
  // Waits until n tokens may be used or ctx ends (the ctx's error; the
  // reservation is then cancelled). n > burst fails at once.
  Status WaitN(const ContextPtr& ctx, int64_t n);

  // Tokens in the bucket at `now` (negative while reservations are pending).
  double TokensAt(SteadyTime now) const;

 private:
  // Tokens at `now` from the last update, capped at the burst; a `now`
  // before the last update counts as the last update.
  double advanceLocked(SteadyTime now, SteadyTime& last) const;
  Duration durationFromTokens(double tokens) const;
  double tokensFromDuration(Duration d) const;

  // Set at construction.
  const double rate_;
  const int64_t burst_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  double tokens_;          // guarded by mu_
  SteadyTime last_;        // guarded by mu_: time of the last update of tokens_
  SteadyTime last_event_;  // guarded by mu_: latest time_to_act handed out
};

}  // namespace qorv::network
