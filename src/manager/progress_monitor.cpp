#include "manager/progress_monitor.h"

#include <algorithm>
#include <chrono>

#include "downloader/download_task.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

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

ProgressMonitor::ProgressMonitor(std::shared_ptr<Clock> clock, RunningTasksSource running,
                                 std::function<void()> on_tick)
    : clock_(std::move(clock)), running_(std::move(running)), on_tick_(std::move(on_tick)) {}

void ProgressMonitor::Start() {
  std::call_once(started_, [this] {
    if (stop_->Closed()) return;
    thread_.Go(kMonitorTaskName, [this] { loop(); });
  });
}

void ProgressMonitor::Stop() {
  stop_->Close();
  thread_.JoinAll();
}

void ProgressMonitor::SetGlobalStatusCallback(GlobalStatusCallback callback) {
  std::lock_guard lock(callback_mu_);
  callback_ = std::move(callback);
}

void ProgressMonitor::loop() {
  const ContextPtr stop = stop_->CancelContext();
  while (clock_->Sleep(stop, kMonitorTick)) {
    // A tick that raced with Stop does no pass after it.
    if (stop->Done()) break;
    CalculateSpeeds();
    if (on_tick_) on_tick_();
  }
}

void ProgressMonitor::CalculateSpeeds() {
  int active = 0;
  double total_speed = 0;
  int64_t completed_bytes = 0;
  int64_t total_bytes = 0;
  const WallTime now = clock_->Now();
  std::vector<downloader::TaskPtr> running = running_ ? running_() : std::vector<downloader::TaskPtr>();
  // Tasks that left the running ones since the last pass lose their speed
  // now; the others are seen below.
  std::sort(running.begin(), running.end());
  for (const downloader::TaskPtr& task : last_pass_) {
    if (std::binary_search(running.begin(), running.end(), task)) continue;
    task->Update([&](downloader::DownloadTask& t) {
      if (t.Status == TaskStatus::kDownloading) return;
      t.Speed = 0;
      t.ETA = Duration::zero();
      t.LastSpeedCheck = WallTime{};
    });
  }
  for (const downloader::TaskPtr& task : running) {
    task->Update([&](downloader::DownloadTask& t) {
      if (t.Status != TaskStatus::kDownloading) {
        t.Speed = 0;
        t.ETA = Duration::zero();
        t.LastSpeedCheck = WallTime{};
        return;
      }
      const int64_t downloaded = t.Downloaded.load();
      const double elapsed = std::chrono::duration<double>(now - t.LastSpeedCheck).count();
      // No sample yet, or the wall clock went back past the last one (which
      // would freeze the speed until it caught up): start a fresh sample.
      if (t.LastSpeedCheck == WallTime{} || elapsed < 0) {
        t.LastDownloaded = downloaded;
        t.LastSpeedCheck = now;
      } else if (elapsed >= kMinSampleSeconds) {
        const double rate =
            static_cast<double>(std::max<int64_t>(0, downloaded - t.LastDownloaded)) / elapsed;
        t.Speed = t.Speed <= 0 ? rate : kSpeedSmoothing * t.Speed + (1 - kSpeedSmoothing) * rate;
        t.ETA = estimateETA(t.TotalSize, downloaded, t.Speed);
        t.LastDownloaded = downloaded;
        t.LastSpeedCheck = now;
        total_speed += t.Speed;
      }
      ++active;
      completed_bytes += downloaded;
      total_bytes += t.TotalSize > 0 ? t.TotalSize : downloaded;
    });
  }
  last_pass_ = std::move(running);
  GlobalStatusCallback callback;
  {
    std::lock_guard lock(callback_mu_);
    callback = callback_;
  }
  if (!callback) return;
  if (bt_totals_) {
    if (std::optional<torrent::GlobalDownloadStatus> bt = bt_totals_()) {
      active += bt->ActiveCount;
      total_speed += bt->DownloadSpeed;
      completed_bytes += bt->SelectedCompleted;
      total_bytes += bt->SelectedSize;
    }
  }
  double progress = 0;
  if (total_bytes > 0) {
    progress = std::clamp(static_cast<double>(completed_bytes) / static_cast<double>(total_bytes), 0.0, 1.0);
  }
  (void)RunSafe(kGlobalStatusCallbackName, [&] { callback(active, total_speed, progress); });
}

}  // namespace qorv::manager
