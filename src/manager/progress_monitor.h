#pragma once
// ProgressMonitor: once a second it turns the byte counters of the
// downloading HTTP/FTP tasks into smoothed speeds and ETAs, feeds the
// global status callback (with the BitTorrent task manager's totals added
// when a totals source is installed), and then runs the tick callback (the facade
// sends the running tasks to the UI there).
//
// Owns its thread, started once by Start (SetContext) and joined by Stop
// (shutdown) or the destructor, and the global status callback. Time
// (ticks and samples) comes from the clock, so tests drive it with a
// FakeClock.
//
// A pass costs the running tasks, not the whole task map: the running
// source lists them, and the tasks of the previous pass that left it get
// their speed cleared.
//
// Lock: callback_mu_, a leaf guarding the global status callback, which
// runs without it. A pass calls the running source with no lock held and
// writes each task's speed fields under its state lock. Threads: Start and Stop from
// the start-up and shutdown code; the pass on the monitor's thread (or a
// test's).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "manager/done_signal.h"
#include <vector>

#include "base/thread_set.h"
#include "downloader/download_task.h"
#include "manager/task_registry.h"
#include "torrent/core/records.h"

namespace qorv::manager {

// Fed once a second by the monitor: active tasks, total bytes per second,
// overall progress 0..1.
using GlobalStatusCallback = std::function<void(int active, double speed, double progress)>;
// The BitTorrent totals of the moment; nullopt without a task manager.
using BTTotalsSource = std::function<std::optional<torrent::GlobalDownloadStatus>()>;

// The live records of the running HTTP/FTP tasks (downloading, probing,
// merging) at this moment; more may be listed, fewer may not.
using RunningTasksSource = std::function<std::vector<downloader::TaskPtr>()>;

class ProgressMonitor {
 public:
  ProgressMonitor(std::shared_ptr<Clock> clock, RunningTasksSource running, std::function<void()> on_tick);
  ~ProgressMonitor() { Stop(); }
  ProgressMonitor(const ProgressMonitor&) = delete;
  ProgressMonitor& operator=(const ProgressMonitor&) = delete;

  // Starts the loop once; later calls do nothing.
  void Start();
  // Ends the loop at its next wake-up and joins it. A monitor stopped
  // before it started never starts.
  void Stop();
  bool Stopped() const { return stop_->Closed(); }

  void SetGlobalStatusCallback(GlobalStatusCallback callback);
  // Installed once during construction, before Start.
  void SetBTTotalsSource(BTTotalsSource source) { bt_totals_ = std::move(source); }
  // One pass of speeds, ETAs and the global status callback.
  void CalculateSpeeds();

 private:
  void loop();

  // Set at construction.
  const std::shared_ptr<Clock> clock_;
  const RunningTasksSource running_;
  const std::function<void()> on_tick_;
  const DoneSignalPtr stop_ = std::make_shared<DoneSignal>();
  BTTotalsSource bt_totals_;  // set once before the loop starts

  std::once_flag started_;
  mutable std::mutex callback_mu_;
  GlobalStatusCallback callback_;  // guarded by callback_mu_
  // The tasks the last pass saw; only the pass (one thread at a time) uses it.
  std::vector<downloader::TaskPtr> last_pass_;

  ThreadSet thread_;  // the loop; declared last, joined first
};

}  // namespace qorv::manager
