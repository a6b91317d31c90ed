// The bookkeeping of running HTTP/FTP workers: generations that refuse a
// stale worker's writes, cancel functions and done signals that pause,
// delete and shutdown wait on, and the snapshot choice for running tasks.

#include <algorithm>

#include "manager/download_manager.h"

#include "downloader/downloader.h"

namespace qorv::manager {

using downloader::TaskPtr;

DownloadManager::WorkerTicket DownloadManager::registerWorkerLocked(const std::string& id,
                                                                    std::function<void()> cancel,
                                                                    DownloaderPtr downloader) {
  WorkerTicket ticket{++worker_generation_, std::make_shared<DoneSignal>()};
  // A worker being replaced may still be winding down after its stop
  // timed out; keep waiting for it at shutdown.
  std::erase_if(stale_worker_dones_, [](const DoneSignalPtr& d) { return d->Closed(); });
  if (auto it = worker_dones_.find(id); it != worker_dones_.end() && !it->second->Closed()) {
    stale_worker_dones_.push_back(it->second);
  }
  worker_dones_[id] = ticket.done;
  worker_generations_[id] = ticket.generation;
  active_tasks_[id] = ActiveWorker{ticket.generation, std::move(cancel), std::move(downloader)};
  return ticket;
}

void DownloadManager::finishWorkerLocked(const std::string& id, const WorkerTicket& ticket) {
  if (auto it = active_tasks_.find(id);
      it != active_tasks_.end() && it->second.generation == ticket.generation) {
    active_tasks_.erase(it);
  }
  if (ticket.done) ticket.done->Close();
}

TaskPtr DownloadManager::snapshotManagedTaskLocked(const std::string& id,
                                                   const TaskPtr& task) const {
  if (auto it = active_tasks_.find(id); it != active_tasks_.end() && it->second.downloader) {
    return it->second.downloader->SnapshotTask(task);
  }
  return downloader::SnapshotTask(task);
}

std::vector<TaskPtr> DownloadManager::snapshotAllTasksLocked() const {
  std::vector<TaskPtr> out;
  out.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) {
    if (TaskPtr snap = snapshotManagedTaskLocked(id, task)) out.push_back(std::move(snap));
  }
  return out;
}

}  // namespace qorv::manager
