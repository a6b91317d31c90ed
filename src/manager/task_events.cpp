// Single UI events: a copy of a task that is still the record under its
// id goes out as task_updated through the shell's emitter, and log lines as
// app_log. Emitted on the thread of whoever caused them.

#include "downloader/download_task.h"
#include "manager/download_manager.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

using downloader::TaskPtr;

std::shared_ptr<const EventEmitter> DownloadManager::eventEmitter() const {
  std::lock_guard lock(emitter_mu_);
  return event_emitter_;
}

void DownloadManager::emitEvent(const std::string& name, const Json& payload) const {
  const std::shared_ptr<const EventEmitter> emitter = eventEmitter();
  if (!emitter) return;
  // A failing emitter loses this event only; the caller goes on.
  withRecover(emitTaskName(name), nullptr, [&] { (*emitter)(name, payload); });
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
  if (!snapshot) return;
  // The extension's event stream gets the snapshot here, whatever the UI
  // conditions below, once the extension server exists.
  if (!ctx_ || !eventEmitter()) return;
  emitEvent("task_updated", downloader::ToJson(*snapshot));
}

void DownloadManager::EmitLog(const std::string& line) const {
  if (!eventEmitter()) return;
  emitEvent("app_log", Json(line));
}

}  // namespace qorv::manager
