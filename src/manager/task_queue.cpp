// The queue of HTTP/FTP tasks waiting for a slot under the concurrency
// limit: refilled after every finished worker and after a limit change,
// oldest task first.

#include "base/logger.h"
#include "manager/download_manager.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

bool DownloadManager::concurrencySlotFree(int64_t limit) const {
  std::shared_lock lock(mu_);
  return limit <= 0 || static_cast<int64_t>(active_tasks_.size()) < limit;
}

void DownloadManager::tryStartQueuedTasks() {
  // Shutdown and factory reset leave queued tasks queued.
  if (admission_.PersistenceDisabled()) return;
  int64_t limit = 0;
  {
    std::shared_lock lock(mu_);
    limit = max_concurrent_tasks_;
  }
  if (!concurrencySlotFree(limit)) return;
  const TaskStatus queued[] = {TaskStatus::kQueued};
  for (const TaskPtr& snapshot : sortedTasksByStatuses(queued)) {
    if (!concurrencySlotFree(limit)) return;
    if (auto st = startTask(snapshot->ID, true); !st) {
      Logf("[StartTask] 排队任务启动失败: ID={}, 错误={}", snapshot->ID, st.error());
    }
  }
}

}  // namespace qorv::manager
