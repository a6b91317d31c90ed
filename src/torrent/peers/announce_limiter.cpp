/*
 * Tests and raises both counts under one lock, and takes the signal for a refusal under that same
 * lock, so no release can slip in between. Acquire loops over that attempt; Release lowers the
 * counts, swaps the signal and ends the old one.
 */
#include "torrent/peers/announce_limiter.h"

namespace qorv::torrent {

TrackerAnnounceLimiter::TrackerAnnounceLimiter() : changed_(std::make_shared<Context>()) {}

TrackerAnnounceLimiter::Attempt TrackerAnnounceLimiter::TryAcquireOrChanged(const std::string& url) {
  std::lock_guard lock(mu_);
  auto it = by_url_.find(url);
  int held = it == by_url_.end() ? 0 : it->second;
  // Both limits must allow it: a third announce to one URL is refused even with 2 of 16 slots
  // taken.
  if (total_ < kMaxTotal && held < kMaxPerURL) {
    ++total_;
    ++by_url_[url];
    return {true, nullptr};
  }
  return {false, changed_};
}

bool TrackerAnnounceLimiter::Acquire(const ContextPtr& ctx, const std::string& url) {
  for (;;) {
    Attempt a = TryAcquireOrChanged(url);
    if (a.granted) return true;
    // Joins two signals into one wait: a release or the end of `ctx`, whichever comes first.
    auto wake = std::make_shared<Context>();
    auto on_change = a.changed->OnCancel([wake] { wake->Cancel(); });
    Context::Registration on_end;
    if (ctx) on_end = ctx->OnCancel([wake] { wake->Cancel(); });
    wake->Wait();
    if (ctx && ctx->Done()) return false;
  }
}

void TrackerAnnounceLimiter::Release(const std::string& url) {
  ContextPtr fired;
  {
    std::lock_guard lock(mu_);
    if (total_ > 0) --total_;
    // Dropping a count at zero keeps old URLs from piling up.
    if (auto it = by_url_.find(url); it != by_url_.end() && --it->second <= 0) by_url_.erase(it);
    fired = std::exchange(changed_, std::make_shared<Context>());
  }
  fired->Cancel();
}

int TrackerAnnounceLimiter::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

int TrackerAnnounceLimiter::Held(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = by_url_.find(url);
  return it == by_url_.end() ? 0 : it->second;
}

TrackerAnnounceLimiter& InspectorTrackerAnnounceLimiter() {
  static TrackerAnnounceLimiter limiter;
  return limiter;
}

}  // namespace qorv::torrent
