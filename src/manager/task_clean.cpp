// Clearing away completed HTTP/FTP tasks whose file has disappeared from
// disk (moved or deleted by the user), all of them or among given ids.

#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include <sys/stat.h>

#include "base/logger.h"
#include "downloader/download_task.h"
#include "manager/download_manager_impl.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

namespace {
// Only a lookup that says "no such file" counts; any other failure (a
// permission problem, an unmounted volume's stale path...) keeps the task.
bool fileIsGone(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}
}  // namespace

// Removes the "completed" tasks whose file no longer exists (all, or
// among `ids`) and gives how many went. 0 once shutdown has begun.
int DownloadManager::Impl::CleanDeletedTasks() { return cleanDeletedTasks(std::nullopt); }

int DownloadManager::Impl::CleanDeletedTasksByIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  std::set<std::string> wanted;
  for (const auto& id : ids) {
    if (!id.empty()) wanted.insert(id);
  }
  if (wanted.empty()) return 0;
  return cleanDeletedTasks(std::move(wanted));
}

int DownloadManager::Impl::cleanDeletedTasks(std::optional<std::set<std::string>> ids) {
  if (!beginManagerOperation()) return 0;
  AdmissionGuard admitted(admission());
  std::lock_guard operations(lifecycle_.TaskOperationMutex());

  std::vector<std::string> gone;
  tasks_.ForEach([&](const TaskPtr& task) {
    if (ids && !ids->contains(task->ID)) return;
    const bool completed_and_gone = task->Read(
        [](const downloader::DownloadTask& t) { return t.Status == TaskStatus::kCompleted && fileIsGone(t.Path); });
    if (completed_and_gone) gone.push_back(task->ID);
  });

  int removed = 0;
  for (const auto& id : gone) {
    TaskPtr task = tasks_.Find(id);
    if (!task) continue;
    if (task->CurrentStatus() != TaskStatus::kCompleted) continue;
    if (auto st = deleteTaskRecord(id, task); !st) {
      Logf("[CleanDeletedTasks] 删除任务 {} 的持久化记录失败: {}", id, st.error());
      continue;
    }
    ++removed;
  }

  if (removed > 0) {
    task_events_.BulkUpdate();
    Logf("[CleanDeletedTasks] 已清理 {} 个文件丢失的任务", removed);
  }
  return removed;
}

}  // namespace qorv::manager
