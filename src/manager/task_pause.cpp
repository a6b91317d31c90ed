// Pausing one task or all of them, and starting every stopped task.
//
// A pause only cancels the worker's context: the worker notices it inside
// the engine, and its own finish step removes the registration, keeps the
// "paused" status and refills the queue. Nothing here waits for it; the
// paused records are stored before the call returns.

#include <vector>

#include "base/logger.h"
#include "downloader/download_task.h"
#include "manager/download_manager_impl.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

namespace {
// Statuses that mean the task is on its way to running or is running.
bool isRunLikeStatus(TaskStatus s) {
  return s == TaskStatus::kQueued || s == TaskStatus::kDownloading || s == TaskStatus::kProbing ||
         s == TaskStatus::kMerging;
}
}  // namespace

TaskPtr DownloadManager::Impl::pauseTask(const std::string& id) {
  TaskPtr task;
  workers_.CancelWhile([&](const WorkerRegistry::CancelFn& cancel) {
    // The registration stays until the worker's finish step drops it, so
    // delete, reset and a new start can still wait for the worker. The
    // status changes under the same lock, before that step can run.
    const bool had_worker = cancel(id);
    task = tasks_.Find(id);
    if (!task) return;
    task->Update([had_worker](downloader::DownloadTask& t) {
      if (had_worker || isRunLikeStatus(t.Status)) t.Status = TaskStatus::kPaused;
    });
  });
  return task;
}

// Cancels the task's worker (which winds down on its own) and marks it
// "paused"; a finished or failed task without a worker keeps its status.
// Stores the record before it returns and emits task_updated. Does
// nothing once shutdown has begun. Gives the save's failure (a full
// volume): the pause itself stands, and its record is written again
// until it is stored.
Status DownloadManager::Impl::PauseTask(const std::string& id) {
  if (!beginManagerOperation()) return Ok();
  AdmissionGuard admitted(admission());
  std::lock_guard operations(lifecycle_.TaskOperationMutex());
  TaskPtr task = pauseTask(id);
  if (!task) return Ok();
  // The paused status is stored before the pause returns; a failed save is
  // kept and retried by the record committer.
  Status saved = commitTaskRecords({task});
  task_events_.TaskUpdate(task);
  if (!saved) return Fail(Wrapf("任务已暂停，但暂停状态保存失败: {}", saved.error()));
  return Ok();
}

// Pauses every "queued" and every "downloading" task; saves and emits
// only when something changed. Does nothing once shutdown has begun.
// Gives the save's failure, as PauseTask.
Status DownloadManager::Impl::PauseAllTasks() {
  if (!beginManagerOperation()) return Ok();
  AdmissionGuard admitted(admission());
  std::lock_guard operations(lifecycle_.TaskOperationMutex());
  std::vector<TaskPtr> was_queued;
  std::vector<TaskPtr> was_downloading;
  workers_.CancelWhile([&](const WorkerRegistry::CancelFn& cancel) {
    const std::vector<TaskPtr> all = tasks_.All();
    // Queued ones first: cancelling a worker below lets its finish step
    // refill the queue, which must find nothing left to start.
    for (const auto& task : all) {
      const bool paused = task->Update([](downloader::DownloadTask& t) {
        if (t.Status != TaskStatus::kQueued) return false;
        t.Status = TaskStatus::kPaused;
        return true;
      });
      if (paused) was_queued.push_back(task);
    }
    for (const auto& task : all) {
      if (task->CurrentStatus() != TaskStatus::kDownloading) continue;
      // Cancelling runs the engine's wake-ups on this thread; they must not
      // meet the task's state lock held here.
      (void)cancel(task->ID);
      const bool paused = task->Update([](downloader::DownloadTask& t) {
        // The engine may have ended the run in between: a pause it already
        // recorded still counts as ours, a completion or failure stays.
        if (t.Status != TaskStatus::kDownloading && t.Status != TaskStatus::kPaused) return false;
        t.Status = TaskStatus::kPaused;
        return true;
      });
      if (paused) was_downloading.push_back(task);
    }
  });
  if (was_queued.empty() && was_downloading.empty()) return Ok();
  std::vector<TaskPtr> changed = was_queued;
  changed.insert(changed.end(), was_downloading.begin(), was_downloading.end());
  Status saved = commitTaskRecords(changed);
  for (const auto& task : was_queued) task_events_.TaskUpdate(task);
  for (const auto& task : was_downloading) task_events_.TaskUpdate(task);
  if (!saved) return Fail(Wrapf("任务已暂停，但暂停状态保存失败: {}", saved.error()));
  return Ok();
}

void DownloadManager::Impl::StartAllTasks() {
  // Not admitted itself: every start is, and each takes the task-lifecycle
  // lock on its own; starts beyond the concurrency limit queue.
  constexpr TaskStatus kStartable[] = {TaskStatus::kPaused, TaskStatus::kQueued};
  for (const auto& snap : reader_.ByStatuses(kStartable)) (void)StartTask(snap->ID);
}

}  // namespace qorv::manager
