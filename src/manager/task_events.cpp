// The manager's task events: a copy of a task that is still the record
// under its id goes out as task_updated, and the running tasks as
// tasks_updated (sent by the once-a-second monitor and after tasks were
// cleared away in bulk). Neither goes out before the run context is set.
// The extension API's event stream gets every task_updated copy and a
// once-a-second snapshot whatever the UI conditions; those broadcasts are
// made with no task-map lock held (its client lock comes first), which
// debug builds assert.

#include <cassert>
#include <vector>

#include "downloader/download_task.h"
#include "manager/bt_task_summary.h"
#include "manager/download_manager_impl.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

void DownloadManager::Impl::emitTaskUpdate(const TaskPtr& task) const {
  TaskPtr snapshot = reader_.SnapshotIfCurrent(task);
  if (!snapshot) return;
  // The extension's event stream gets the snapshot first, whatever the UI
  // conditions below; SnapshotIfCurrent has released the task-map lock.
  if (TaskEventStream* stream = servers_.Events()) {
    assert(!TaskRegistry::LockHeldByThisThread());
    stream->BroadcastTaskUpdate(*snapshot);
  }
  if (!lifecycle_.RunContext()) return;
  events_.TaskUpdated(*snapshot);
}

void DownloadManager::Impl::onMonitorTick() const {
  if (TaskEventStream* stream = servers_.Events()) {
    assert(!TaskRegistry::LockHeldByThisThread());
    stream->BroadcastTasksSnapshot();
  }
  emitBulkUpdate();
}

void DownloadManager::Impl::emitBulkUpdate() const {
  if (!lifecycle_.RunContext() || !events_.HasEmitter()) return;
  // Costs the running tasks, however many idle ones there are.
  std::vector<TaskPtr> out = workers_.Snapshots(reader_.Running());
  std::erase_if(out, [](const TaskPtr& snap) {
    return snap->Status != TaskStatus::kDownloading && snap->Status != TaskStatus::kProbing &&
           snap->Status != TaskStatus::kMerging;
  });
  events_.TasksUpdated(out);
}

// Both handlers run on the task manager's notification dispatcher, which
// holds none of that manager's locks while it delivers, and take no
// manager lock: the stream's client lock comes before the task-map lock
// and the task manager's lock, so its broadcasts are safe here (debug
// builds assert both). The UI emitter is the only other thing they call.
void DownloadManager::Impl::emitBTTaskUpdated(const torrent::Task& task) const {
  if (task.ID.empty()) return;
  // The extension's event stream gets the task whatever the UI conditions
  // below.
  if (TaskEventStream* stream = servers_.Events()) {
    assert(!TaskRegistry::LockHeldByThisThread());
    assert(torrent::TaskNotifier::DeliveringOnThisThread());
    stream->BroadcastBTTaskUpdate(task);
  }
  if (!lifecycle_.RunContext() || !events_.HasEmitter()) return;
  events_.Emit("bt_task_updated", BTTaskSummaryJson(task));
}

void DownloadManager::Impl::emitBTTasksUpdated(const std::vector<torrent::Task>& tasks) const {
  // The task manager hands over private copies; entries without an id
  // stand for missing tasks and are dropped.
  std::vector<torrent::Task> present;
  present.reserve(tasks.size());
  for (const torrent::Task& task : tasks) {
    if (!task.ID.empty()) present.push_back(task);
  }
  if (TaskEventStream* stream = servers_.Events()) {
    assert(!TaskRegistry::LockHeldByThisThread());
    assert(torrent::TaskNotifier::DeliveringOnThisThread());
    stream->BroadcastBTTasksSnapshot(present);
  }
  if (!lifecycle_.RunContext() || !events_.HasEmitter()) return;
  Json list = Json::array();
  for (const torrent::Task& task : present) list.push_back(torrent::ToJson(task));
  events_.Emit("bt_tasks_updated", list);
}

}  // namespace qorv::manager
