#pragma once
// TrackerAnnounceLimiter: a counting gate over tracker announces, at most
// kMaxTotal at once and kMaxPerURL per tracker URL (the exact text the
// caller passes). Every download engine owns one, shared by the
// announcers of all its tasks; InspectorTrackerAnnounceLimiter() is the one
// process-wide instance for the magnet inspector's announces.
//
// There is no queue: every release fires the current change signal (a
// context that ends) and replaces it, every waiter retries, and whoever
// retries first gets the slot. A signal taken before a release has already
// ended when its holder starts to wait, so no wake-up is lost.
// Thread-safe; no lock is held while waiting.

#include <map>
#include <mutex>
#include <string>

#include "base/context.h"

namespace qorv::torrent {

class TrackerAnnounceLimiter {
 public:
  static constexpr int kMaxTotal = 16;
  static constexpr int kMaxPerURL = 2;

  TrackerAnnounceLimiter();
  TrackerAnnounceLimiter(const TrackerAnnounceLimiter&) = delete;
  TrackerAnnounceLimiter& operator=(const TrackerAnnounceLimiter&) = delete;

  // One attempt without waiting. When refused, `changed` is the signal that
  // ends at the next release; when granted it is null.
  struct Attempt {
    bool granted = false;
    ContextPtr changed;
  };
  Attempt TryAcquireOrChanged(const std::string& url);
  bool TryAcquire(const std::string& url) { return TryAcquireOrChanged(url).granted; }

  // Waits for a slot. True once granted; false when `ctx` ends first, with
  // nothing held. A free slot is granted even to a context already ended.
  bool Acquire(const ContextPtr& ctx, const std::string& url);

  // Gives back one slot of `url`; exactly once per grant.
  void Release(const std::string& url);

  // Slots held now (tests and diagnostics).
  int Total() const;
  int Held(const std::string& url) const;

 private:
  mutable std::mutex mu_;
  int total_ = 0;                     // guarded by mu_
  std::map<std::string, int> by_url_;  // guarded by mu_; only counts >= 1
  ContextPtr changed_;                // guarded by mu_; never null
};

// The process-wide limiter of the magnet inspector's announces, made on
// first use.
TrackerAnnounceLimiter& InspectorTrackerAnnounceLimiter();

}  // namespace qorv::torrent
