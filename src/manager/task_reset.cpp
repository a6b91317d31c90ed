// Resetting an HTTP/FTP task so that it downloads again from nothing.
//
// The reset replaces the task's record by a fresh one rather than editing
// it in place: a worker that somehow outlived the wait still holds the old
// object, and every write it attempts is refused because the map no longer
// holds that object.

#include <mutex>

#include "base/logger.h"
#include "config/download_config.h"
#include "downloader/download_task.h"
#include "manager/download_manager.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

namespace {
// A copy of `task` that keeps what identifies the download (id, source,
// target, category, size, validators, options) and forgets every trace of
// earlier runs. It lands at the end of the creation order, as "queued".
TaskPtr freshTaskRecord(const TaskPtr& task, WallTime now) {
  TaskPtr fresh = downloader::SnapshotTask(task);
  if (!fresh->Config) {
    fresh->Config = std::make_unique<config::DownloadConfig>(config::DefaultConfig());
  }
  config::DownloadConfig& c = *fresh->Config;
  if (c.ThreadCount <= 0) c.ThreadCount = config::DefaultConfig().ThreadCount;
  if (c.ThreadCount > config::kMaxThreadCount) c.ThreadCount = config::kMaxThreadCount;
  c.DiskCacheSize = config::ClampDiskCacheSizeBytes(c.DiskCacheSize);

  fresh->Status = TaskStatus::kQueued;
  fresh->Chunks.clear();
  fresh->ChunksNull = true;
  fresh->Progress = 0;
  fresh->Downloaded.store(0);
  fresh->Speed = 0;
  fresh->ETA = Duration{0};
  fresh->ErrorMessage.clear();
  fresh->FileMissing = false;
  fresh->ContentEncoding.clear();
  fresh->CreatedTime = now;
  fresh->ActiveWorkers.store(0);
  fresh->ContinuousFatalCount.store(0);
  fresh->LastDownloaded = 0;
  fresh->LastSpeedCheck = WallTime{};
  fresh->TaskLimiter.reset();
  return fresh;
}
}  // namespace

Status DownloadManager::ResetTask(const std::string& id) {
  if (!beginManagerOperation()) return Fail(managerOperationRejected("重置任务"));
  AdmissionGuard admitted(&admission_);
  std::lock_guard lifecycle(task_lifecycle_mu_);

  (void)pauseTask(id);
  DoneSignalPtr done;
  {
    std::shared_lock lock(mu_);
    if (auto it = worker_dones_.find(id); it != worker_dones_.end()) done = it->second;
  }
  // Waited for without mu_: the worker's finish step needs it.
  if (!waitForDownloadWorker(done, workerStopTimeout())) {
    return Fail(Errorf("等待任务停止超时，未重置任务；请稍后重试"));
  }

  // persistence_mu_ spans the replacement and its save, so no other full
  // snapshot can write a state in between.
  std::unique_lock persistence(persistence_mu_);
  TaskPtr old;
  TaskPtr fresh;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return Fail(Errorf("task not found"));
    old = it->second;
    fresh = freshTaskRecord(old, clock_->Now());
    it->second = fresh;
  }
  if (auto st = saveTasksWithPersistenceLock(); !st) {
    {
      std::unique_lock lock(mu_);
      if (auto it = tasks_.find(id); it != tasks_.end() && it->second == fresh) it->second = old;
    }
    return Fail(Wrapf("保存重置任务失败: {}", st.error()));
  }
  persistence.unlock();

  emitTaskUpdate(fresh);
  Logf("[ResetTask] 任务 {} 已重置", id);
  return Ok();
}

}  // namespace qorv::manager
