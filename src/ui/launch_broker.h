#pragma once
// LaunchBroker: the queue of external BitTorrent sources (external_source.h)
// on their way to the page, which opens the BitTorrent dialog for each and
// confirms it. One entry is handed over at a time, with a fresh delivery
// number; it stays "in flight" until the page confirms that number, and
// goes back to the head of the queue when the page goes away (SetReady
// false) or no window took it (the emitter returned false). Nothing leaves
// the queue except by confirmation; refusals happen only at Enqueue.
//
// Limits: kMaxHeldSources entries queued and in flight together; an entry
// equal to the last accepted one is refused for kDuplicateWindow after that
// acceptance (a refusal does not restart the window).
//
// Threads: every method from any thread (the page's event threads, the
// second-launch hand-over, the entry). The broker never calls out while
// holding its lock: the emitter runs after the lock is released, so it may
// call back into the broker; the `flushing_` flag keeps two threads from
// handing entries over at once (the one that set it flushes again when the
// emitter returns). Owned by the GUI entry for the life of the process;
// the clock must outlive it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "ui/external_source.h"

namespace qorv::ui {

// Sixteen, not seventeen: the entry in flight counts.
inline constexpr size_t kMaxHeldSources = 16;
// A first launch and an immediate second one with the same link give one
// dialog.
inline constexpr std::chrono::seconds kDuplicateWindow{3};

class LaunchBroker {
 public:
  // Hands one entry to the page; false when no window could take it.
  using Emitter = std::function<bool(const ExternalBTLaunch&)>;

  // `clock` null: the real clock.
  explicit LaunchBroker(std::shared_ptr<const Clock> clock = nullptr);
  LaunchBroker(const LaunchBroker&) = delete;
  LaunchBroker& operator=(const LaunchBroker&) = delete;

  // Queues a source or an error entry (its delivery id is cleared); false
  // when it is a duplicate within the window or the broker is full.
  bool Enqueue(ExternalBTLaunch entry);
  void SetEmitter(Emitter emit);
  // true: the page can take sources (delivers the head of the queue);
  // false: it cannot, and the entry in flight goes back to the head.
  void SetReady(bool ready);
  // Confirms the entry in flight; false for an empty, stale or unknown id.
  bool Acknowledge(const std::string& delivery_id);

  // ---- for tests and logs ----
  size_t Pending() const;
  std::optional<ExternalBTLaunch> InFlight() const;

 private:
  void flush();
  void requeueInFlightLocked() REQUIRES(mu_);

  const std::shared_ptr<const Clock> clock_;  // set at construction

  mutable Mutex mu_;  // leaf
  std::deque<ExternalBTLaunch> pending_ GUARDED_BY(mu_);  // oldest first
  bool ready_ GUARDED_BY(mu_) = false;
  bool flushing_ GUARDED_BY(mu_) = false;
  Emitter emit_ GUARDED_BY(mu_);
  std::optional<ExternalBTLaunch> in_flight_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;  // the last delivery number given
  std::string last_key_ GUARDED_BY(mu_);
  SteadyTime last_at_ GUARDED_BY(mu_) = SteadyTime();
};

}  // namespace qorv::ui
