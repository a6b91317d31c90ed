#include "downloader/worker_culling.h"

#include <mutex>

#include "base/logger.h"

namespace qorv::downloader {

WorkerCuller::WorkerCuller(WorkerCullerOptions options, std::shared_ptr<Clock> clock)
    : options_(options), clock_(clock ? std::move(clock) : RealClock()) {}

WorkerCuller::WorkerStats& WorkerCuller::ensureWorkerLocked(int id) {
  auto& slot = workers_[id];
  if (!slot) {
    slot = std::make_unique<WorkerStats>();
    slot->id = id;
    // The first window starts at registration, so a worker that turns
    // active before the next measurement is not measured over an empty past.
    slot->lastCheck = clock_->Mono();
  }
  return *slot;
}

WorkerCuller::WorkerStats* WorkerCuller::findLocked(int id) const {
  auto it = workers_.find(id);
  return it == workers_.end() ? nullptr : it->second.get();
}

void WorkerCuller::Register(int id, CancelFn cancel) {
  std::unique_lock lock(mu_);
  ensureWorkerLocked(id).cancel = std::move(cancel);
}

void WorkerCuller::Register(int id, const ContextPtr& attempt) {
  std::weak_ptr<Context> weak = attempt;
  Register(id, [weak] {
    if (auto ctx = weak.lock()) ctx->Cancel();
  });
}

void WorkerCuller::SetActive(int id, bool active) {
  std::shared_lock lock(mu_);
  if (WorkerStats* w = findLocked(id)) w->active.store(active ? 1 : 0, std::memory_order_relaxed);
}

void WorkerCuller::AddBytes(int id, int64_t n) {
  if (n <= 0) return;
  std::shared_lock lock(mu_);
  if (WorkerStats* w = findLocked(id)) w->total.fetch_add(n, std::memory_order_relaxed);
}

void WorkerCuller::Run(const ContextPtr& ctx) {
  while (clock_->Sleep(ctx, options_.interval)) Tick();
}

std::vector<WorkerCuller::CullAction> WorkerCuller::Tick() {
  SteadyTime now = clock_->Mono();
  bool enabled = Enabled();
  std::vector<CullAction> actions;
  {
    std::unique_lock lock(mu_);
    if (workers_.empty()) return actions;

    std::vector<WorkerStats*> measured;
    double sum = 0;
    for (auto& [id, w] : workers_) {
      int64_t total = w->total.load(std::memory_order_relaxed);
      if (w->active.load(std::memory_order_relaxed) == 0) {
        w->speed = 0;
        w->lowStreak = 0;
        w->lastBytes = total;
        w->lastCheck = now;
        continue;
      }
      double elapsed = std::chrono::duration<double>(now - w->lastCheck).count();
      if (elapsed <= 0) continue;
      w->speed = static_cast<double>(std::max<int64_t>(total - w->lastBytes, 0)) / elapsed;
      w->lastBytes = total;
      w->lastCheck = now;
      measured.push_back(w.get());
      sum += w->speed;
    }

    double avg = measured.empty() ? 0 : sum / static_cast<double>(measured.size());
    if (!enabled || measured.size() < 2 || avg <= 0) {
      for (WorkerStats* w : measured) w->lowStreak = 0;
      return actions;
    }

    for (WorkerStats* w : measured) {
      if (w->speed < options_.lowFactor * avg) {
        ++w->lowStreak;
      } else {
        w->lowStreak = 0;
      }
      if (w->lowStreak < options_.lowStreak) continue;
      if (w->lastCull && now - *w->lastCull < options_.cooldown) continue;
      w->lastCull = now;
      w->lowStreak = 0;
      actions.push_back(CullAction{w->id, w->speed, avg, w->speed / avg, w->cancel});
    }
  }

  for (const CullAction& a : actions) {
    if (!a.cancel) continue;
    Debugf("[DEBUG][Culling] Worker {} 速率过低: speed={:.0f} B/s, avg={:.0f} B/s, ratio={:.2f} -> 重连", a.id,
           a.speed, a.avg, a.ratio);
    a.cancel();
  }
  return actions;
}

std::optional<WorkerCuller::WorkerView> WorkerCuller::View(int id) const {
  std::shared_lock lock(mu_);
  WorkerStats* w = findLocked(id);
  if (!w) return std::nullopt;
  return WorkerView{w->speed, w->lowStreak, w->total.load(std::memory_order_relaxed)};
}

}  // namespace qorv::downloader
