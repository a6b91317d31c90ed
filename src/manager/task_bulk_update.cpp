// The list event of the running HTTP/FTP tasks (tasks_updated): sent by the
// once-a-second monitor and after tasks were cleared away in bulk.

#include <vector>

#include "downloader/download_task.h"
#include "manager/download_manager.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

void DownloadManager::emitBulkUpdate() const {
  // The extension's event stream gets its snapshot of the unfinished tasks
  // here, in both run modes, once the extension server exists.
  if (!ctx_ || !eventEmitter()) return;
  std::vector<TaskPtr> running;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, task] : tasks_) {
      TaskStatus status;
      {
        std::shared_lock state(task->StateMutex());
        status = task->Status;
      }
      if (status != TaskStatus::kDownloading && status != TaskStatus::kProbing &&
          status != TaskStatus::kMerging) {
        continue;
      }
      if (TaskPtr snap = snapshotManagedTaskLocked(id, task)) running.push_back(std::move(snap));
    }
  }
  if (running.empty()) return;
  Json list = Json::array();
  for (const auto& t : running) list.push_back(downloader::ToJson(*t));
  emitEvent("tasks_updated", list);
}

}  // namespace qorv::manager
