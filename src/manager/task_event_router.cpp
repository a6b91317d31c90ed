#include "manager/task_event_router.h"

#include <cassert>

#include "manager/bt_task_summary.h"
#include "manager/task_registry.h"
#include "torrent/core/bt_notifications.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

void TaskEventRouter::TaskUpdate(const TaskPtr& task) const {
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

void TaskEventRouter::MonitorTick() const {
  if (TaskEventStream* stream = servers_.Events()) {
    assert(!TaskRegistry::LockHeldByThisThread());
    stream->BroadcastTasksSnapshot();
  }
  BulkUpdate();
}

void TaskEventRouter::BulkUpdate() const {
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
void TaskEventRouter::BTTaskUpdated(const torrent::Task& task) const {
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

void TaskEventRouter::BTTasksUpdated(const std::vector<torrent::Task>& tasks) const {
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
