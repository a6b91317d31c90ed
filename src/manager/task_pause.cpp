// Pausing one task or all of them, and starting every stopped task.
//
// A pause only cancels the worker's context: the worker notices it inside
// the engine, and its own finish step removes the registration, keeps the
// "paused" status and refills the queue. Nothing here waits for it.

#include <vector>

#include "base/logger.h"
#include "downloader/download_task.h"
#include "manager/download_manager.h"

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

TaskPtr DownloadManager::pauseTask(const std::string& id) {
  std::unique_lock lock(mu_);
  bool had_worker = false;
  if (auto it = active_tasks_.find(id); it != active_tasks_.end()) {
    had_worker = true;
    // The registration stays until the worker's finish step drops it, so
    // delete, reset and a new start can still wait for the worker.
    if (it->second.cancel) it->second.cancel();
  }
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return nullptr;
  TaskPtr task = it->second;
  std::unique_lock state(task->StateMutex());
  if (had_worker || isRunLikeStatus(task->Status)) task->Status = TaskStatus::kPaused;
  return task;
}

void DownloadManager::PauseTask(const std::string& id) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(&admission_);
  std::lock_guard lifecycle(task_lifecycle_mu_);
  TaskPtr task = pauseTask(id);
  triggerSave();
  if (task) emitTaskUpdate(task);
}

void DownloadManager::PauseAllTasks() {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(&admission_);
  std::lock_guard lifecycle(task_lifecycle_mu_);
  std::vector<TaskPtr> was_queued;
  std::vector<TaskPtr> was_downloading;
  {
    std::unique_lock lock(mu_);
    // Queued ones first: cancelling a worker below lets its finish step
    // refill the queue, which must find nothing left to start.
    for (const auto& [id, task] : tasks_) {
      std::unique_lock state(task->StateMutex());
      if (task->Status != TaskStatus::kQueued) continue;
      task->Status = TaskStatus::kPaused;
      was_queued.push_back(task);
    }
    for (const auto& [id, task] : tasks_) {
      {
        std::shared_lock state(task->StateMutex());
        if (task->Status != TaskStatus::kDownloading) continue;
      }
      // Cancelling runs the engine's wake-ups on this thread; they must not
      // meet the task's state lock held here.
      if (auto w = active_tasks_.find(id); w != active_tasks_.end() && w->second.cancel) {
        w->second.cancel();
      }
      std::unique_lock state(task->StateMutex());
      // The engine may have ended the run in between: a pause it already
      // recorded still counts as ours, a completion or failure stays.
      if (task->Status != TaskStatus::kDownloading && task->Status != TaskStatus::kPaused) continue;
      task->Status = TaskStatus::kPaused;
      was_downloading.push_back(task);
    }
  }
  if (was_queued.empty() && was_downloading.empty()) return;
  triggerSave();
  for (const auto& task : was_queued) emitTaskUpdate(task);
  for (const auto& task : was_downloading) emitTaskUpdate(task);
}

void DownloadManager::StartAllTasks() {
  // Not admitted itself: every start is, and each takes the task-lifecycle
  // lock on its own; starts beyond the concurrency limit queue.
  constexpr TaskStatus kStartable[] = {TaskStatus::kPaused, TaskStatus::kQueued};
  for (const auto& snap : sortedTasksByStatuses(kStartable)) (void)StartTask(snap->ID);
}

}  // namespace qorv::manager
