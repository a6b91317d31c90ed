// The manager's side of keeping HTTP/FTP tasks: full snapshots after state
// changes, progress writes from running workers, record deletes, loading
// with repair, and the JSON fallback list when there is no database.

#include "manager/persistence.h"

#include <cerrno>
#include <mutex>

#include <sys/stat.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "base/quote.h"
#include "config/download_config.h"
#include "downloader/downloader.h"
#include "downloader/resume.h"
#include "manager/bolt_store.h"
#include "manager/download_manager.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

namespace {
// The fallback list holds request credentials and cookies.
constexpr mode_t kTasksJSONMode = 0600;

bool fileMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void repairConfigLocked(downloader::DownloadTask& t) {
  const config::DownloadConfig defaults = config::DefaultConfig();
  if (!t.Config) {
    Logf("[Persistence] 任务 {} 缺少配置，使用安全默认值", t.ID);
    t.Config = std::make_unique<config::DownloadConfig>(defaults);
  } else {
    if (t.Config->ThreadCount <= 0) t.Config->ThreadCount = defaults.ThreadCount;
    if (t.Config->ThreadCount > config::kMaxThreadCount) t.Config->ThreadCount = config::kMaxThreadCount;
    t.Config->DiskCacheSize = config::ClampDiskCacheSizeBytes(t.Config->DiskCacheSize);
  }
  if (t.PreferredThreadCount <= 0) t.PreferredThreadCount = static_cast<int>(t.Config->ThreadCount);
  if (t.PreferredThreadCount > config::kMaxThreadCount) {
    t.PreferredThreadCount = static_cast<int>(config::kMaxThreadCount);
  }
}
}  // namespace

bool prepareLoadedTask(const TaskPtr& task) {
  if (!task) {
    Logf("[Persistence] 跳过空任务记录");
    return false;
  }
  if (TrimSpace(task->ID).empty()) {
    Logf("[Persistence] 跳过 ID 为空的任务记录");
    return false;
  }
  std::unique_lock state(task->StateMutex());
  repairConfigLocked(*task);
  bool null_chunk = std::any_of(task->Chunks.begin(), task->Chunks.end(),
                                [](const downloader::ChunkPtr& c) { return c == nullptr; });
  if (null_chunk) {
    Logf("[Persistence] 任务 {} 的分块记录包含空项，已清空进度并标记失败", task->ID);
    task->Chunks.clear();
    task->Downloaded.store(0);
    task->Progress = 0;
    task->Status = TaskStatus::kFailed;
    task->ErrorMessage = kCorruptChunksMessage;
  } else {
    if (task->Status == TaskStatus::kDownloading || task->Status == TaskStatus::kProbing ||
        task->Status == TaskStatus::kQueued) {
      task->Status = TaskStatus::kPaused;
    }
    if (task->Status == TaskStatus::kPaused || task->Status == TaskStatus::kFailed) {
      downloader::prepareForResumeLocked(*task);
    }
  }
  if (!task->Chunks.empty() || task->Downloaded.load() > 0 ||
      task->Status == TaskStatus::kCompleted) {
    task->FileMissing = fileMissing(task->Path);
  } else {
    task->FileMissing = false;
  }
  return true;
}

std::string encodeTasksJSON(const std::vector<TaskPtr>& snapshots) {
  Json list = Json::array();
  for (const auto& t : snapshots) list.push_back(t ? downloader::ToJson(*t) : Json(nullptr));
  return DumpIndented(list);
}

Result<std::vector<TaskPtr>> decodeTasksJSON(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_array()) return Fail(Errorf("任务列表不是 JSON 数组"));
  std::vector<TaskPtr> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    if (e.is_null()) {
      out.push_back(nullptr);
      continue;
    }
    if (!e.is_object()) return Fail(Errorf("任务记录不是 JSON 对象"));
    DecodeErrors errs;
    out.push_back(downloader::DownloadTaskFromJson(e, errs));
    if (!errs.Ok()) return Fail(errs.First());
  }
  return out;
}

// ---- snapshots ----

Status DownloadManager::SaveTasks() {
  std::lock_guard lock(persistence_mu_);
  return saveTasksWithPersistenceLock();
}

Status DownloadManager::saveTasksWithPersistenceLock() {
  if (admission_.PersistenceDisabled()) return Ok();
  std::vector<TaskPtr> snapshots;
  std::shared_ptr<BoltStore> store;
  {
    std::shared_lock lock(mu_);
    snapshots = snapshotAllTasksLocked();
    store = store_;
  }
  if (store) return store->SaveTaskSnapshots(snapshots);
  return saveTasksJSONSnapshot(snapshots);
}

void DownloadManager::triggerSave() {
  if (admission_.PersistenceDisabled()) return;
  if (!beginManagerOperation()) return;
  // The save owns the admission until it has written, so shutdown waits
  // for it; the guard also ends it when the save panics.
  goSafe(kSaveTaskName, nullptr, [this] {
    AdmissionGuard admitted(&admission_);
    if (auto st = SaveTasks(); !st) Logf("[Persistence] 保存任务失败: {}", st.error());
  });
}

Status DownloadManager::saveWorkerProgress(const TaskPtr& task, const DownloaderPtr& dl,
                                           uint64_t generation) {
  if (!task || admission_.PersistenceDisabled()) return Ok();
  std::lock_guard lock(persistence_mu_);
  if (admission_.PersistenceDisabled()) return Ok();
  TaskPtr snapshot;
  std::shared_ptr<BoltStore> store;
  {
    std::shared_lock map_lock(mu_);
    auto it = tasks_.find(task->ID);
    auto gen = worker_generations_.find(task->ID);
    uint64_t current = gen == worker_generations_.end() ? 0 : gen->second;
    if (it != tasks_.end() && it->second == task && current == generation && store_) {
      snapshot = downloader::SnapshotTask(dl.get(), task);
      store = store_;
    }
  }
  if (!snapshot) return Ok();
  return store->SaveTask(snapshot);
}

Status DownloadManager::deleteTaskRecord(const std::string& id, const TaskPtr& expected) {
  std::lock_guard lock(persistence_mu_);
  std::unique_lock map_lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || (expected && it->second != expected)) return Ok();
  TaskPtr removed = it->second;
  tasks_.erase(it);
  Status st = store_ ? store_->DeleteTask(id) : saveTasksJSONSnapshot(snapshotAllTasksLocked());
  if (!st) tasks_[id] = std::move(removed);
  return st;
}

Status DownloadManager::saveTasksJSONSnapshot(const std::vector<TaskPtr>& snapshots) const {
  // Temporary file, fsync, rename: a crash leaves the old list or the new.
  return WriteFileAtomic(tasks_json_path_, encodeTasksJSON(snapshots), kTasksJSONMode);
}

// ---- loading ----

int DownloadManager::insertLoadedTasksLocked(std::vector<TaskPtr> tasks) {
  int count = 0;
  for (auto& t : tasks) {
    task_ids_.Observe(t->ID);
    tasks_[t->ID] = std::move(t);
    ++count;
  }
  return count;
}

namespace {
std::vector<TaskPtr> prepareAll(std::vector<TaskPtr> loaded) {
  std::vector<TaskPtr> kept;
  kept.reserve(loaded.size());
  // No worker runs yet, so the repair needs no manager lock; only the
  // insertion below is seen by concurrent readers.
  for (auto& t : loaded) {
    if (prepareLoadedTask(t)) kept.push_back(std::move(t));
  }
  return kept;
}
}  // namespace

Status DownloadManager::LoadTasks() {
  std::shared_ptr<BoltStore> store;
  {
    std::shared_lock lock(mu_);
    store = store_;
  }
  if (!store) return loadTasksJSON();
  if (auto st = store->MigrateFromJSON(tasks_json_path_); !st) {
    Logf("[Persistence] JSON 迁移警告: {}", st.error());
  }
  auto loaded = store->LoadAllTasks();
  if (!loaded) return Fail(loaded.error());
  std::vector<TaskPtr> kept = prepareAll(std::move(*loaded));
  int count;
  {
    std::unique_lock lock(mu_);
    count = insertLoadedTasksLocked(std::move(kept));
  }
  Logf("[Persistence] 从数据库加载了 {} 个任务", count);
  return Ok();
}

Status DownloadManager::loadTasksJSON() {
  auto text = ReadFile(tasks_json_path_);
  if (!text) {
    if (text.error().Code() == std::errc::no_such_file_or_directory) return Ok();
    return Fail(text.error());
  }
  auto loaded = decodeTasksJSON(*text);
  if (!loaded) return Fail(loaded.error());
  std::vector<TaskPtr> kept = prepareAll(std::move(*loaded));
  int count;
  {
    std::unique_lock lock(mu_);
    count = insertLoadedTasksLocked(std::move(kept));
  }
  Logf("[Persistence] 从 JSON 加载了 {} 个任务", count);
  return Ok();
}

}  // namespace qorv::manager
