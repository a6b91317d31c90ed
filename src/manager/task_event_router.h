#pragma once
// TaskEventRouter: where the manager's task changes go. A copy of an
// HTTP/FTP task that is still the record under its id goes out as
// task_updated, and the running tasks as tasks_updated (sent by the
// once-a-second monitor and after tasks were cleared away in bulk); a
// BitTorrent task as bt_task_updated (its summary) and the BitTorrent list
// as bt_tasks_updated (full records). None of them reaches the UI before
// the run context is set. The extension API's event stream gets every copy
// and a once-a-second snapshot whatever the UI conditions; those
// broadcasts are made with no task-map lock held (its client lock comes
// first), which debug builds assert.
//
// Owns nothing: it reads the manager's components, which outlive it.
// Threads: any caller holding no manager lock; the BitTorrent handlers
// run on the task manager's notification dispatcher.

#include <vector>

#include "downloader/download_task.h"
#include "manager/hosted_servers.h"
#include "manager/manager_lifecycle.h"
#include "manager/task_reader.h"
#include "manager/ui_events.h"
#include "manager/worker_registry.h"
#include "torrent/core/task.h"

namespace qorv::manager {

class TaskEventRouter {
 public:
  // `servers` may still be under construction: it is read only once
  // events flow.
  TaskEventRouter(const ManagerLifecycle& lifecycle, const TaskReader& reader, const WorkerRegistry& workers,
                  const UIEvents& events, const HostedServers& servers)
      : lifecycle_(lifecycle), reader_(reader), workers_(workers), events_(events), servers_(servers) {}

  // task_updated with the task's copy, once the run context is set.
  void TaskUpdate(const downloader::TaskPtr& task) const;
  // tasks_updated with copies of the downloading, probing and merging
  // tasks, once the run context is set; nothing for an empty list.
  void BulkUpdate() const;
  // The progress monitor's tick: the extension stream's snapshot of the
  // unfinished tasks (in both run modes), then the UI's running tasks.
  void MonitorTick() const;
  // The BitTorrent task manager's update handlers.
  void BTTaskUpdated(const torrent::Task& task) const;
  void BTTasksUpdated(const std::vector<torrent::Task>& tasks) const;

 private:
  const ManagerLifecycle& lifecycle_;
  const TaskReader& reader_;
  const WorkerRegistry& workers_;
  const UIEvents& events_;
  const HostedServers& servers_;
};

}  // namespace qorv::manager
