#pragma once
// WebSeedRequestDrain: counts a task's web-seed requests from their entry
// (waiting for a permit included) to the close of their body, bounds how
// many run at once (one permit per source), and lets the drop of the task
// wait until no request has been in flight for a whole quiet period, so
// the torrent never leaves the engine under a request still writing.
//
// Threads: Enter and the release functions from any thread (the gateway's
// connections); WaitQuiescent on the thread that drops the task. mu_ is
// held only briefly, never while waiting for a permit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "torrent/peers/web_seed_pool.h"

namespace qorv::torrent {

class WebSeedRequestDrain {
 public:
  static constexpr std::chrono::milliseconds kDefaultQuietPeriod{500};

  // `slots` permits, clamped to 1..8.
  explicit WebSeedRequestDrain(int slots);

  // Counts a request in and waits for a permit. When the context ends
  // first the request is counted out again and its cause returned. The
  // release function (run at most once) returns the permit and counts the
  // request out.
  Result<WebSeedRelease> Enter(const ContextPtr& ctx);
  // Returns once no request has been active, and nothing has changed, for
  // a whole quiet period (0 or less: 500 ms). No upper limit.
  void WaitQuiescent(std::chrono::nanoseconds quiet = kDefaultQuietPeriod);
  int64_t Active() const;

 private:
  void begin();
  void done();

  WebSeedSlots slots_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int64_t active_ = 0;       // guarded by mu_; never negative
  uint64_t generation_ = 0;  // guarded by mu_; bumped on every change of active_
};

}  // namespace qorv::torrent
