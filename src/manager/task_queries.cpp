// The durable write of task records, the global speed limit, the
// concurrency limit and the probe of a URL before any task exists.

#include <cstdint>

#include "base/logger.h"
#include "base/quote.h"
#include "manager/download_manager_impl.h"
#include "manager/task_create_options.h"

namespace qorv::manager {

using downloader::TaskPtr;

Status DownloadManager::Impl::commitTaskRecords(const std::vector<TaskPtr>& tasks) {
  std::vector<std::pair<std::string, RecordCommitter::Source>> records;
  records.reserve(tasks.size());
  for (const TaskPtr& task : tasks) {
    records.emplace_back(task->ID, [this, task] { return reader_.SnapshotIfCurrent(task); });
  }
  Status st = persistence_->CommitRecords(std::move(records));
  if (!st) Logf("[Persistence] 保存任务失败: {}", st.error());
  return st;
}

// Bytes per second for all downloads together (0 or less: none); stored
// in the settings. Does nothing once shutdown has begun.
void DownloadManager::Impl::SetGlobalSpeedLimit(int64_t limit) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(admission());
  // Behind the save lock: a settings save cannot set the limiter and the
  // record from different values around this edit.
  settings_apply_.Serialised([&] {
    limiter_->SetLimit(limit);
    Logf("[Manager] 全局限速设置为: {} bytes/s", limit);
    auto next = std::make_unique<config::AppSettings>(settings_->Get());
    if (next->SpeedLimit != limit) {
      next->SpeedLimit = limit;
      // The limit holds for this run even when the file cannot be written.
      (void)settings_->Update(std::move(next));
    }
  });
}

// Running workers allowed at once (0 or less: no limit); stored in the
// settings, then queued tasks start while the new limit allows. Running
// workers above a lowered limit keep running.
void DownloadManager::Impl::SetMaxConcurrentTasks(int64_t limit) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(admission());
  settings_apply_.Serialised([&] {
    queue_.SetLimit(limit);
    Logf("[Manager] 最大同时下载数设置为: {}", limit);
    auto next = std::make_unique<config::AppSettings>(settings_->Get());
    if (next->MaxConcurrentTasks != limit) {
      next->MaxConcurrentTasks = limit;
      (void)settings_->Update(std::move(next));
    }
  });
  tryStartQueuedTasks();
}

Result<downloader::FileMetadata> DownloadManager::Impl::ProbeURL(const std::string& url,
                                                           const config::DownloadConfig* options) const {
  const config::DownloadConfig cfg = probeCfgWithSettings(settings_->Get(), options);
  Logf("[ProbeURL] 探测 URL: {}", LogURL(url));
  return downloader::ProbeOnly(url, &cfg);
}

}  // namespace qorv::manager
