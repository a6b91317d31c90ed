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
#include "manager/download_manager_impl.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

void DownloadManager::Impl::emitTaskUpdate(const TaskPtr& task) const {
  TaskPtr snapshot = snapshotIfCurrent(task);
  if (!snapshot) return;
  // The extension's event stream gets the snapshot first, whatever the UI
  // conditions below; snapshotIfCurrent has released the task-map lock.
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
  std::vector<TaskPtr> out = workers_.Snapshots(runningTasks());
  std::erase_if(out, [](const TaskPtr& snap) {
    return snap->Status != TaskStatus::kDownloading && snap->Status != TaskStatus::kProbing &&
           snap->Status != TaskStatus::kMerging;
  });
  events_.TasksUpdated(out);
}

}  // namespace qorv::manager
