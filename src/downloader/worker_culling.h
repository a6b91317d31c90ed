#pragma once
// Slow-worker culling for segmented runs.
//
// WorkerCuller measures every active chunk worker's speed once per interval
// and, when a worker stays below lowFactor × the average of the measured
// workers for lowStreak measurements in a row, cancels that worker's current
// attempt (its Context), so the worker loop reconnects. A culled worker is
// not culled again within the cooldown.
//
// One culler per run with two or more workers, created before the workers
// start; Run executes on its own background task until the run's context
// ends. Workers call Register, SetActive and AddBytes from their own
// threads concurrently with the measurements; SetEnabled may be called from
// any thread. Cancellations are issued after the lock is released, so a
// worker reacting to its cancel may call back into the culler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace qorv::downloader {

struct WorkerCullerOptions {
  Duration interval = std::chrono::seconds(1);  // between measurements
  double lowFactor = 0.3;                       // slow: below this fraction of the average
  int lowStreak = 3;                            // slow measurements in a row before a cull
  Duration cooldown = std::chrono::seconds(3);  // minimum time between culls of one worker
};

class WorkerCuller {
 public:
  using CancelFn = std::function<void()>;

  // One cull decided by a measurement, carried out after the lock is released.
  struct CullAction {
    int id = 0;
    double speed = 0;  // bytes per second
    double avg = 0;
    double ratio = 0;
    CancelFn cancel;
  };

  // `clock` is the real clock when null.
  explicit WorkerCuller(WorkerCullerOptions options = {}, std::shared_ptr<Clock> clock = nullptr);

  WorkerCuller(const WorkerCuller&) = delete;
  WorkerCuller& operator=(const WorkerCuller&) = delete;

  void SetEnabled(bool on) { enabled_.store(on ? 1 : 0, std::memory_order_relaxed); }
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed) == 1; }

  // Called each time worker `id` starts work on a chunk: a cull cancels the
  // given function (or Context, held weakly) from then on. The first
  // registration also starts the worker's first measurement window.
  void Register(int id, CancelFn cancel);
  void Register(int id, const ContextPtr& attempt);
  // Active while the worker holds a validated response. Unknown ids are ignored.
  void SetActive(int id, bool active);
  // Counts n confirmed bytes; n <= 0 and unknown ids are ignored.
  void AddBytes(int id, int64_t n);

  // Measures every interval until ctx ends.
  void Run(const ContextPtr& ctx);
  // One measurement and culling pass; gives the culls it carried out.
  std::vector<CullAction> Tick();

  // Last measured speed and current slow streak of a worker (tests, debug);
  // nullopt for an unknown id.
  struct WorkerView {
    double speed = 0;
    int lowStreak = 0;
    int64_t total = 0;
  };
  std::optional<WorkerView> View(int id) const;

 private:
  struct WorkerStats {
    int id = 0;
    std::atomic<int64_t> total{0};  // confirmed bytes over the run
    int64_t lastBytes = 0;          // guarded by mu_: total at the previous measurement
    SteadyTime lastCheck{};         // guarded by mu_: start of the current window
    double speed = 0;               // guarded by mu_
    int lowStreak = 0;              // guarded by mu_
    std::atomic<int32_t> active{0};
    std::optional<SteadyTime> lastCull;  // guarded by mu_
    CancelFn cancel;                     // guarded by mu_
  };

  WorkerStats& ensureWorkerLocked(int id);
  WorkerStats* findLocked(int id) const;

  // Set at construction.
  const WorkerCullerOptions options_;
  const std::shared_ptr<Clock> clock_;

  std::atomic<int32_t> enabled_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<int, std::unique_ptr<WorkerStats>> workers_;  // guarded by mu_
};

}  // namespace qorv::downloader
