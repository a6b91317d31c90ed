// Readers' questions about HTTP/FTP tasks (copies, never live records), the
// global speed limit, the concurrency limit and the probe of a URL before
// any task exists.

#include <algorithm>
#include <unordered_set>

#include "base/logger.h"
#include "manager/download_manager.h"
#include "manager/task_create_options.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

std::vector<TaskPtr> DownloadManager::sortedTasksByStatuses(std::span<const TaskStatus> statuses) const {
  std::unordered_set<int> wanted;
  for (TaskStatus s : statuses) wanted.insert(static_cast<int>(s));
  std::vector<TaskPtr> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(tasks_.size());
    for (const auto& [id, task] : tasks_) {
      if (!wanted.empty()) {
        std::shared_lock state(task->StateMutex());
        if (!wanted.contains(static_cast<int>(task->Status))) continue;
      }
      if (TaskPtr snap = snapshotManagedTaskLocked(id, task)) out.push_back(std::move(snap));
    }
  }
  // Snapshots are private copies: their fields need no lock.
  std::sort(out.begin(), out.end(), [](const TaskPtr& a, const TaskPtr& b) {
    if (a->CreatedTime != b->CreatedTime) return a->CreatedTime < b->CreatedTime;
    return a->ID < b->ID;
  });
  return out;
}

std::vector<TaskPtr> DownloadManager::GetTasks() const { return sortedTasksByStatuses({}); }

TaskPtr DownloadManager::GetTask(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : snapshotManagedTaskLocked(id, it->second);
}

void DownloadManager::SetGlobalSpeedLimit(int64_t limit) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(&admission_);
  limiter_->SetLimit(limit);
  Logf("[Manager] 全局限速设置为: {} bytes/s", limit);
  auto next = std::make_unique<config::AppSettings>(settings_->Get());
  if (next->SpeedLimit != limit) {
    next->SpeedLimit = limit;
    // The limit holds for this run even when the file cannot be written.
    (void)settings_->Update(std::move(next));
  }
}

void DownloadManager::SetMaxConcurrentTasks(int64_t limit) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(&admission_);
  {
    std::unique_lock lock(mu_);
    max_concurrent_tasks_ = limit;
  }
  Logf("[Manager] 最大同时下载数设置为: {}", limit);
  auto next = std::make_unique<config::AppSettings>(settings_->Get());
  if (next->MaxConcurrentTasks != limit) {
    next->MaxConcurrentTasks = limit;
    (void)settings_->Update(std::move(next));
  }
  tryStartQueuedTasks();
}

int64_t DownloadManager::GetMaxConcurrentTasks() const {
  std::shared_lock lock(mu_);
  return max_concurrent_tasks_;
}

Result<downloader::FileMetadata> DownloadManager::ProbeURL(const std::string& url,
                                                           const config::DownloadConfig* options) const {
  const config::DownloadConfig cfg = probeCfgWithSettings(settings_->Get(), options);
  Logf("[ProbeURL] 探测 URL: {}", url);
  return downloader::ProbeOnly(url, &cfg);
}

}  // namespace qorv::manager
