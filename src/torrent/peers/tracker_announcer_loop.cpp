// The announcer's loop: dispatching due trackers, waiting, and handling
// the attempts' results.

#include "base/duration_text.h"
#include "base/logger.h"
#include "torrent/peers/detail/own_address.h"
#include "torrent/peers/detail/tracker_announcer_state.h"
#include "torrent/peers/tracker_announcer.h"

namespace qorv::torrent {

namespace {

// The loop's wait when nothing is scheduled: it wakes on an event.
constexpr Duration kNoTimer = std::chrono::hours(24 * 365);

}  // namespace

void TrackerAnnouncer::run() {
  bool watch_completion = completed_signal_ && !initially_complete_;
  for (;;) {
    const Stamp at = now();
    ContextPtr changed = dispatchDue(at);
    const std::optional<SteadyTime> due = nextDue();

    auto wake = Context::WithCancel(run_ctx_);
    {
      std::lock_guard lock(mu_);
      wake_ = wake;
      if (!results_.empty()) wake->Cancel();
    }
    Context::Registration on_change, on_completion;
    if (changed) on_change = changed->OnCancel([wake] { wake->Cancel(); });
    if (watch_completion) on_completion = completed_signal_->OnCancel([wake] { wake->Cancel(); });
    // While a due tracker waits for a slot no timer runs: a release comes,
    // as every slot holder's attempt has its time-out.
    Duration wait = kNoTimer;
    if (due && !changed) wait = std::max(Duration::zero(), *due - at.mono);
    cfg_.clock->Sleep(wake, wait);
    on_change.reset();
    on_completion.reset();

    std::vector<Attempt> results;
    {
      std::lock_guard lock(mu_);
      wake_ = nullptr;
      results.swap(results_);
    }
    if (run_ctx_->Done()) break;
    if (watch_completion && completed_signal_->Done()) {
      watch_completion = false;
      markCompleted(now());
    }
    for (auto& r : results) handleResult(std::move(r));
  }
  workers_.JoinAll();  // their contexts derive from the run's: they are ending
}

ContextPtr TrackerAnnouncer::dispatchDue(const Stamp& at) {
  ContextPtr changed;
  for (auto& ep : endpoints_) {
    if (ep->in_flight || ep->next > at.mono) continue;
    if (cfg_.limiter) {
      auto slot = cfg_.limiter->TryAcquireOrChanged(ep->url);
      if (!slot.granted) {
        if (!changed) changed = slot.changed;
        continue;  // other trackers may still get slots
      }
    }
    startAttempt(*ep, ep->pending);
  }
  return changed;
}

std::optional<SteadyTime> TrackerAnnouncer::nextDue() const {
  std::optional<SteadyTime> due;
  for (const auto& ep : endpoints_) {
    if (!ep->in_flight && (!due || ep->next < *due)) due = ep->next;
  }
  return due;
}

void TrackerAnnouncer::startAttempt(Endpoint& ep, AnnounceEvent event) {
  ep.in_flight = true;
  ep.ever_attempted = true;
  if (cfg_.statuses) cfg_.statuses->MarkAnnouncing(ep.url);
  Endpoint* e = &ep;
  workers_.Go("Tracker announce", [this, e, event] {
    // The slot goes back last, whatever happens.
    struct SlotRelease {
      TrackerAnnounceLimiter* limiter;
      const std::string& url;
      ~SlotRelease() {
        if (limiter) limiter->Release(url);
      }
    } release{cfg_.limiter.get(), e->url};
    auto ctx = Context::WithTimeout(run_ctx_, e->client->Timeout(policy_));
    AnnounceRequest req = request(event);
    Attempt a{e, event, req.port, e->client->Announce(ctx, req), {}};
    ctx->Cancel();
    a.ended = now();
    std::lock_guard lock(mu_);
    if (run_ctx_->Done()) return;  // nobody handles it any more
    results_.push_back(std::move(a));
    if (wake_) wake_->Cancel();
  });
}

void TrackerAnnouncer::handleResult(Attempt a) {
  Endpoint& ep = *a.ep;
  ep.in_flight = false;
  if (a.result) return handleSuccess(ep, a);

  ++ep.failures;
  if (a.event != ep.pending) {
    // The torrent completed while the attempt was out: the new event goes
    // out at once.
    ep.next = a.ended.mono;
    if (cfg_.statuses) cfg_.statuses->MarkManagedError(ep.url, a.ended.wall, a.result.error().Message());
    return;
  }
  Duration delay = policy_.FailureDelay(cfg_.task_id, ep.failures, ep.url, seeding_.load(), ep.failure_minimum);
  ep.next = a.ended.mono + delay;
  auto kind = TrackerErrorKind(a.result.error());
  if (kind != "canceled") {
    Logf("[BT Tracker] announce 失败，将退避重试: task={} tracker={} failures={} retry={} reason={}", cfg_.task_id,
         ep.label, ep.failures, DurationText(delay), kind);
  }
  if (cfg_.statuses)
    cfg_.statuses->MarkManagedError(ep.url, a.ended.wall + std::chrono::duration_cast<WallTime::duration>(delay),
                                    a.result.error().Message());
}

void TrackerAnnouncer::handleSuccess(Endpoint& ep, const Attempt& a) {
  const TrackerAnnounceResponse& resp = *a.result;
  ep.failures = 0;
  if (a.event == ep.pending) ep.pending = AnnounceEvent::kNone;
  if (a.event == AnnounceEvent::kCompleted) ep.completed_sent = true;

  auto peers = detail::DropOwnAddress(resp.peers, a.listen_port, cfg_.local_addresses());
  const int peer_count = static_cast<int>(peers.size());
  if (!peers.empty()) cfg_.source->AddPeers(std::move(peers));

  auto [delay, floor] = policy_.SuccessfulDelay(resp.interval_seconds, resp.min_interval_seconds);
  ep.failure_minimum = policy_.ValidServerDuration(resp.min_interval_seconds).value_or(Duration::zero());
  if (peer_count > 0 || cfg_.source->ActivePeers() > 0) {
    ep.empty_expedited_used = false;
  } else if (!ep.empty_expedited_used) {
    // A task with no peers asks once more soon: the swarm may be forming.
    ep.empty_expedited_used = true;
    delay = floor;
  }

  const auto wall_delay = std::chrono::duration_cast<WallTime::duration>(delay);
  if (!completed_ || ep.completed_sent) {
    ep.next = a.ended.mono + delay;
    if (cfg_.statuses)
      cfg_.statuses->MarkManagedSuccess(ep.url, a.ended.wall, a.ended.wall + wall_delay, resp.seeders, resp.leechers,
                                        peer_count);
    return;
  }
  // Completed, and this tracker has not heard it yet.
  ep.pending = AnnounceEvent::kCompleted;
  ep.next = a.ended.mono;
  if (cfg_.statuses)
    cfg_.statuses->MarkManagedSuccess(ep.url, a.ended.wall, a.ended.wall, resp.seeders, resp.leechers, peer_count);
}

void TrackerAnnouncer::markCompleted(const Stamp& at) {
  completed_ = true;
  for (auto& ep : endpoints_) {
    if (ep->completed_sent) continue;
    ep->pending = AnnounceEvent::kCompleted;  // replaces a "started" not yet answered
    if (!ep->in_flight) ep->next = at.mono;
  }
}

}  // namespace qorv::torrent
