// Readers' questions about HTTP/FTP tasks (copies, never live records), the
// global speed limit, the concurrency limit and the probe of a URL before
// any task exists.

#include <algorithm>
#include <unordered_set>

#include "base/logger.h"
#include "base/quote.h"
#include "manager/download_manager.h"
#include "manager/task_create_options.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

namespace {
// Creation order: created_time, then id. Snapshots are private copies:
// their fields need no lock.
void sortByCreation(std::vector<TaskPtr>& tasks) {
  std::sort(tasks.begin(), tasks.end(), [](const TaskPtr& a, const TaskPtr& b) {
    if (a->CreatedTime != b->CreatedTime) return a->CreatedTime < b->CreatedTime;
    return a->ID < b->ID;
  });
}
}  // namespace

TaskPtr DownloadManager::snapshotIfCurrent(const TaskPtr& task) const {
  if (!tasks_.Holds(task)) return nullptr;
  return workers_.Snapshot(task);
}

Status DownloadManager::commitTaskRecords(const std::vector<TaskPtr>& tasks) {
  std::vector<std::pair<std::string, RecordCommitter::Source>> records;
  records.reserve(tasks.size());
  for (const TaskPtr& task : tasks) {
    records.emplace_back(task->ID, [this, task] { return snapshotIfCurrent(task); });
  }
  Status st = persistence_->CommitRecords(std::move(records));
  if (!st) Logf("[Persistence] 保存任务失败: {}", st.error());
  return st;
}

std::vector<TaskPtr> DownloadManager::snapshotAll() const { return workers_.Snapshots(tasks_.All()); }

std::vector<TaskPtr> DownloadManager::TaskSnapshots() const {
  std::vector<TaskPtr> out = snapshotAll();
  sortByCreation(out);
  return out;
}

std::vector<TaskPtr> DownloadManager::sortedTasksByStatuses(std::span<const TaskStatus> statuses) const {
  std::vector<TaskPtr> picked;
  if (statuses.empty()) {
    picked = tasks_.All();
  } else {
    std::unordered_set<int> wanted;
    for (TaskStatus s : statuses) wanted.insert(static_cast<int>(s));
    tasks_.ForEach([&](const TaskPtr& task) {
      if (wanted.contains(static_cast<int>(task->CurrentStatus()))) picked.push_back(task);
    });
  }
  std::vector<TaskPtr> out = workers_.Snapshots(picked);
  sortByCreation(out);
  return out;
}

std::vector<TaskPtr> DownloadManager::GetTasks() const { return sortedTasksByStatuses({}); }

TaskPtr DownloadManager::GetTask(const std::string& id) const {
  TaskPtr task = tasks_.Find(id);
  return task ? workers_.Snapshot(task) : nullptr;
}

void DownloadManager::SetGlobalSpeedLimit(int64_t limit) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(admission());
  // Behind the save lock: a settings save cannot set the limiter and the
  // record from different values around this edit.
  settings_apply_.Serialised([&] {
    limiter_->SetLimit(limit);
    Logf("[Manager] 全局限速设置为: {} bytes/s", limit);
    auto next = std::make_unique<config::AppSettings>(settings_->Get());
    if (next->SpeedLimit != limit) {
      next->SpeedLimit = limit;
      // The limit holds for this run even when the file cannot be written.
      (void)settings_->Update(std::move(next));
    }
  });
}

void DownloadManager::SetMaxConcurrentTasks(int64_t limit) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(admission());
  settings_apply_.Serialised([&] {
    queue_.SetLimit(limit);
    Logf("[Manager] 最大同时下载数设置为: {}", limit);
    auto next = std::make_unique<config::AppSettings>(settings_->Get());
    if (next->MaxConcurrentTasks != limit) {
      next->MaxConcurrentTasks = limit;
      (void)settings_->Update(std::move(next));
    }
  });
  tryStartQueuedTasks();
}

int64_t DownloadManager::GetMaxConcurrentTasks() const { return queue_.Limit(); }

Result<downloader::FileMetadata> DownloadManager::ProbeURL(const std::string& url,
                                                           const config::DownloadConfig* options) const {
  const config::DownloadConfig cfg = probeCfgWithSettings(settings_->Get(), options);
  Logf("[ProbeURL] 探测 URL: {}", LogURL(url));
  return downloader::ProbeOnly(url, &cfg);
}

}  // namespace qorv::manager
