// Single-task UI events: a copy of a task that is still the record under
// its id goes out as task_updated through the shell's emitter. Emitted on
// the thread of whoever changed the task.

#include "downloader/download_task.h"
#include "manager/download_manager.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

using downloader::TaskPtr;

void DownloadManager::emitEvent(const std::string& name, const Json& payload) const {
  const EventEmitter& emitter = event_emitter_;
  if (!emitter) return;
  // A failing emitter loses this event only; the caller goes on.
  withRecover(emitTaskName(name), nullptr, [&] { emitter(name, payload); });
}

TaskPtr DownloadManager::snapshotTaskForEmit(const TaskPtr& task) const {
  if (!task) return nullptr;
  std::shared_lock lock(mu_);
  // The id is fixed once the task is in the map.
  auto it = tasks_.find(task->ID);
  if (it == tasks_.end() || it->second != task) return nullptr;
  return snapshotManagedTaskLocked(it->first, task);
}

void DownloadManager::emitTaskUpdate(const TaskPtr& task) const {
  TaskPtr snapshot = snapshotTaskForEmit(task);
  if (!snapshot || !ctx_ || !event_emitter_) return;
  emitEvent("task_updated", downloader::ToJson(*snapshot));
}

}  // namespace qorv::manager
