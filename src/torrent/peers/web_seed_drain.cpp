/*
 * Tracks requests with a count and a change number under one mutex: Enter raises the count, its
 * release lowers it, and WaitQuiescent watches both until they hold still.
 */
#include "torrent/peers/web_seed_drain.h"

#include <algorithm>

namespace qorv::torrent {

WebSeedRequestDrain::WebSeedRequestDrain(int slots) : slots_(std::clamp(slots, 1, kMaxWebSeedSources)) {}

void WebSeedRequestDrain::begin() {
  std::lock_guard lock(mu_);
  ++active_;
  ++generation_;
  changed_.notify_all();
}

void WebSeedRequestDrain::done() {
  std::lock_guard lock(mu_);
  if (active_ > 0) --active_;
  ++generation_;
  changed_.notify_all();
}

Result<WebSeedRelease> WebSeedRequestDrain::Enter(const ContextPtr& ctx) {
  begin();
  auto permit = slots_.Acquire(ctx ? ctx : Context::Background());
  if (!permit) {
    done();
    return Fail(permit.error());
  }
  // The function captures this, so the drain must outlive it. The permit goes back first, so a
  // count of zero means slots_ is no longer being used.
  return OnceRelease([this, give = std::move(*permit)] {
    give();
    done();
  });
}

void WebSeedRequestDrain::WaitQuiescent(std::chrono::nanoseconds quiet) {
  if (quiet <= std::chrono::nanoseconds::zero()) quiet = kDefaultQuietPeriod;
  std::unique_lock lock(mu_);
  for (;;) {
    const uint64_t seen = generation_;
    if (active_ > 0) {
      changed_.wait(lock, [&] { return generation_ != seen; });
      continue;
    }
    // Watching generation_ catches a request that came and went meanwhile: with 500 ms, a change
    // at 400 ms starts a new full wait.
    if (!changed_.wait_for(lock, quiet, [&] { return generation_ != seen; })) return;
  }
}

int64_t WebSeedRequestDrain::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace qorv::torrent
