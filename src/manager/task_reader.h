#pragma once
// TaskReader: the readers' side of the HTTP/FTP tasks. Every answer is a
// copy (a running task's with its live chunks), never a live record,
// except Running, which the progress monitor and the bulk event walk.
//
// Owned by DownloadManager::Impl over its task registry and worker
// registry, which outlive it. No state or lock of its own: each call takes
// the task-map lock and the worker lock only through those components, so
// it may be called from any thread and holds no lock when it returns.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "downloader/download_task.h"
#include "manager/task_registry.h"
#include "manager/worker_registry.h"

namespace qorv::manager {

class TaskReader {
 public:
  TaskReader(const TaskRegistry& tasks, const WorkerRegistry& workers) : tasks_(tasks), workers_(workers) {}
  TaskReader(const TaskReader&) = delete;
  TaskReader& operator=(const TaskReader&) = delete;

  // A copy of `task` while it is the record under its id, else null.
  downloader::TaskPtr SnapshotIfCurrent(const downloader::TaskPtr& task) const;
  // Copies of every task, in id order.
  std::vector<downloader::TaskPtr> SnapshotAll() const;
  // Copies of every task in creation order: created_time, then id.
  std::vector<downloader::TaskPtr> Snapshots() const;
  // Copies of the tasks whose status is listed (all for an empty list), in
  // creation order.
  std::vector<downloader::TaskPtr> ByStatuses(std::span<const downloader::TaskStatus> statuses) const;
  std::vector<downloader::TaskPtr> All() const;
  // A copy of one task; null if unknown.
  downloader::TaskPtr Get(const std::string& id) const;
  // The live records of the running tasks (downloading, probing, merging)
  // in creation order: those with a worker and those put in running.
  std::vector<downloader::TaskPtr> Running() const;
  // DownloadManager::TaskPage and DownloadManager::TaskOrder.
  std::vector<downloader::TaskPtr> Page(std::span<const downloader::TaskStatus> statuses, int64_t offset,
                                        int64_t num) const;
  std::vector<std::pair<WallTime, std::string>> Order(std::span<const downloader::TaskStatus> statuses) const;
  // DownloadManager::VisitTaskPage: the page read in place, fn called
  // under each task's state lock (held shared).
  void VisitPage(std::span<const downloader::TaskStatus> statuses, int64_t offset, int64_t num,
                 const std::function<void(const downloader::DownloadTask&)>& fn) const;

 private:
  // The live records of a page, before their status is read again.
  std::vector<downloader::TaskPtr> pick(std::span<const downloader::TaskStatus> statuses, int64_t offset,
                                        int64_t num) const;

  const TaskRegistry& tasks_;
  const WorkerRegistry& workers_;
};

}  // namespace qorv::manager
