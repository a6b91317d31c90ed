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
#include "manager/download_manager_impl.h"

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
  // The file stays the task's own, to be written again from the start;
  // chunk records mark it so for records older than the flag.
  if (!fresh->Chunks.empty()) fresh->FileCreated = true;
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

// Stops the task, waits (up to 2 s) for its worker and replaces it by a
// fresh "queued" record without chunks or progress, last in creation
// order; the file on disk is rewritten by the next run. Saved before it
// returns. Errors: the refusal "应用正在退出或重置，无法重置任务",
// "等待任务停止超时，未重置任务；请稍后重试", "task not found" and
// "保存重置任务失败: <cause>" (the old record is back).
Status DownloadManager::Impl::ResetTask(const std::string& id) {
  if (!beginManagerOperation()) return Fail(managerOperationRejected("重置任务"));
  AdmissionGuard admitted(admission());
  std::lock_guard operations(lifecycle_.TaskOperationMutex());

  (void)pauseTask(id);
  // Waited for without the worker lock: the worker's finish step needs it.
  if (DoneSignalPtr done = workers_.Done(id); done && !done->WaitFor(workers_.StopTimeout())) {
    return Fail(Errorf("等待任务停止超时，未重置任务；请稍后重试"));
  }

  // The replacement and its save happen under one persistence lock, so no
  // other full snapshot can write a state in between.
  TaskPtr old;
  TaskPtr fresh;
  Status saved = persistence_->SaveAllAfter(
      [&]() -> Status {
        old = tasks_.Find(id);
        if (!old) return Fail(Errorf("task not found"));
        TaskPtr next = freshTaskRecord(old, clock_->Now());
        if (!tasks_.Replace(old, next)) return Fail(Errorf("task not found"));
        fresh = std::move(next);
        return Ok();
      },
      [&] { (void)tasks_.Replace(fresh, old); });
  if (!saved) {
    if (!fresh) return saved;  // nothing was replaced
    return Fail(Wrapf("保存重置任务失败: {}", saved.error()));
  }

  task_events_.TaskUpdate(fresh);
  Logf("[ResetTask] 任务 {} 已重置", id);
  return Ok();
}

}  // namespace qorv::manager
