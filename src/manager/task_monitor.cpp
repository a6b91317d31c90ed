// The progress monitor: once a second it turns the byte counters of the
// downloading HTTP/FTP tasks into smoothed speeds and ETAs, feeds the
// global status callback and sends the running tasks to the UI.
//
// Runs on one background task started by SetContext and ends when
// Shutdown closes stop_monitor_. Time (ticks and samples) comes from
// clock_, so tests drive it with a FakeClock.

#include <algorithm>
#include <chrono>

#include "downloader/download_task.h"
#include "manager/download_manager.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

namespace {

constexpr Duration kMonitorTick = std::chrono::seconds(1);
// A sample younger than this is too short to give a meaningful rate.
constexpr double kMinSampleSeconds = 0.1;
// Weight of the previous speed in the smoothing.
constexpr double kSpeedSmoothing = 0.6;
// At or below this speed the remaining time is not worth computing.
constexpr double kMinETASpeed = 1024;
// The longest ETA shown: 99 hours.
constexpr int64_t kMaxETASeconds = 356'400;

// The ETA of `total` bytes with `downloaded` done at `speed` bytes/s.
Duration estimateETA(int64_t total, int64_t downloaded, double speed) {
  if (total <= 0 || speed <= 0) return Duration::zero();
  if (speed <= kMinETASpeed) return std::chrono::seconds(kMaxETASeconds);
  const int64_t remaining = total - downloaded;
  if (remaining <= 0) return Duration::zero();
  const double seconds = std::min(static_cast<double>(remaining) / speed,
                                  static_cast<double>(kMaxETASeconds));
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

}  // namespace

void DownloadManager::monitorLoop() {
  const ContextPtr stop = stop_monitor_->CancelContext();
  while (clock_->Sleep(stop, kMonitorTick)) {
    // A tick that raced with Shutdown does no pass after it.
    if (stop->Done()) break;
    calculateSpeeds();
    emitBulkUpdate();
  }
}

void DownloadManager::calculateSpeeds() {
  int active = 0;
  double total_speed = 0;
  int64_t completed_bytes = 0;
  int64_t total_bytes = 0;
  GlobalStatusCallback callback;
  {
    std::unique_lock lock(mu_);
    const WallTime now = clock_->Now();
    for (const auto& [id, task] : tasks_) {
      std::unique_lock state(task->StateMutex());
      if (task->Status != TaskStatus::kDownloading) {
        task->Speed = 0;
        task->ETA = Duration::zero();
        task->LastSpeedCheck = WallTime{};
        continue;
      }
      const int64_t downloaded = task->Downloaded.load();
      const double elapsed = std::chrono::duration<double>(now - task->LastSpeedCheck).count();
      // No sample yet, or the wall clock went back past the last one (which
      // would freeze the speed until it caught up): start a fresh sample.
      if (task->LastSpeedCheck == WallTime{} || elapsed < 0) {
        task->LastDownloaded = downloaded;
        task->LastSpeedCheck = now;
      } else if (elapsed >= kMinSampleSeconds) {
        const double rate =
            static_cast<double>(std::max<int64_t>(0, downloaded - task->LastDownloaded)) / elapsed;
        task->Speed = task->Speed <= 0 ? rate
                                       : kSpeedSmoothing * task->Speed + (1 - kSpeedSmoothing) * rate;
        task->ETA = estimateETA(task->TotalSize, downloaded, task->Speed);
        task->LastDownloaded = downloaded;
        task->LastSpeedCheck = now;
        total_speed += task->Speed;
      }
      ++active;
      completed_bytes += downloaded;
      total_bytes += task->TotalSize > 0 ? task->TotalSize : downloaded;
    }
    callback = on_global_status_update_;
  }
  if (!callback) return;
  // The BitTorrent task manager's totals join these once it exists.
  double progress = 0;
  if (total_bytes > 0) {
    progress = std::clamp(static_cast<double>(completed_bytes) / static_cast<double>(total_bytes), 0.0, 1.0);
  }
  withRecover(kGlobalStatusCallbackName, nullptr, [&] { callback(active, total_speed, progress); });
}

}  // namespace qorv::manager
