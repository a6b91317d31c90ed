#include "manager/task_persistence.h"

#include <sys/stat.h>

#include <set>

#include "base/file_util.h"
#include "base/logger.h"
#include "base/panic_safe.h"
#include "manager/lmdb_task_store.h"
#include "manager/panic_safe.h"
#include "manager/task_records.h"

namespace qorv::manager {

using downloader::TaskPtr;

namespace {
// The fallback list holds request credentials and cookies.
constexpr mode_t kTasksJSONMode = 0600;

std::vector<TaskPtr> prepareAll(std::vector<TaskPtr> loaded) {
  std::vector<TaskPtr> kept;
  kept.reserve(loaded.size());
  // Nothing shares these records yet, so the repair needs no manager lock.
  for (auto& t : loaded) {
    if (prepareLoadedTask(t)) kept.push_back(std::move(t));
  }
  return kept;
}
}  // namespace

TaskPersistence::TaskPersistence(const std::string& data_dir, std::string tasks_json_path,
                                 const OperationAdmission& admission, SnapshotSource snapshots)
    : tasks_json_path_(std::move(tasks_json_path)), admission_(admission), snapshots_(std::move(snapshots)) {
  auto store = LmdbTaskStore::NewLmdbTaskStore(JoinPath(data_dir, kTaskStoreFileName));
  if (store) {
    store_ = std::shared_ptr<LmdbTaskStore>(std::move(*store));
  } else {
    Logf("[Manager] 任务数据库打开失败，回退到 JSON 任务列表 {}: {}", tasks_json_path_, store.error());
    const std::string db_path = JoinPath(data_dir, kTaskStoreFileName);
    if (PathExists(db_path)) {
      // Its tasks are not lost, only out of reach until it opens again: the
      // JSON list adds to them at that start, it never replaces them.
      Logf("[Critical] 任务数据库 {} 已存在但无法打开，其中的任务本次不会加载，也不会被改动；请检查磁盘空间与文件权限后重启",
           db_path);
    }
  }
  if (store_) {
    // A failed batch is kept and written again; the log hears of the first
    // failure after a success, not of every retry.
    records_ = std::make_unique<RecordCommitter>(
        [this](const std::vector<RecordCommitter::Source>& batch) { return commitBatch(batch); },
        kProgressCommitDelay,
        [](const Error& err) { Logf("[Persistence] 保存任务进度失败，稍后重试: {}", err); }, kRetryDelay);
  }
  saver_ = std::thread([this] { saverLoop(); });
}

TaskPersistence::~TaskPersistence() {
  if (records_) records_->Stop();
  stopSaver();
}

bool TaskPersistence::HasDatabase() const { return Store() != nullptr; }

std::shared_ptr<LmdbTaskStore> TaskPersistence::Store() const {
  std::lock_guard lock(store_mu_);
  return store_;
}

// ---- loading ----

Result<std::vector<TaskPtr>> TaskPersistence::Load() {
  std::shared_ptr<LmdbTaskStore> store = Store();
  if (!store) return loadJSON();
  if (auto st = store->MigrateFromJSON(tasks_json_path_); !st) {
    Logf("[Persistence] JSON 迁移警告: {}", st.error());
  }
  // The repair (a stat per task with data) runs beside the decode.
  auto kept = store->LoadAllTasks(prepareLoadedTask);
  if (!kept) return Fail(kept.error());
  Logf("[Persistence] 从数据库加载了 {} 个任务", kept->size());
  return kept;
}

Result<std::vector<TaskPtr>> TaskPersistence::loadJSON() {
  auto text = ReadFile(tasks_json_path_);
  if (!text) {
    if (text.error().SystemCode() == std::errc::no_such_file_or_directory) return std::vector<TaskPtr>{};
    return Fail(text.error());
  }
  auto loaded = decodeTasksJSON(*text);
  if (!loaded) return Fail(loaded.error());
  std::vector<TaskPtr> kept = prepareAll(std::move(*loaded));
  Logf("[Persistence] 从 JSON 加载了 {} 个任务", kept.size());
  return kept;
}

// ---- writes ----

Status TaskPersistence::saveJSON(const std::vector<TaskPtr>& snapshots) const {
  // Temporary file, fsync, rename: a crash leaves the old list or the new.
  return WriteFileAtomic(tasks_json_path_, encodeTasksJSON(snapshots), kTasksJSONMode);
}

Status TaskPersistence::saveAllLocked() {
  if (admission_.PersistenceDisabled()) return Ok();
  std::vector<TaskPtr> snapshots = snapshots_();
  if (std::shared_ptr<LmdbTaskStore> store = Store()) return store->SaveTaskSnapshots(snapshots);
  return saveJSON(snapshots);
}

Status TaskPersistence::SaveAll() {
  std::lock_guard lock(mu_);
  return saveAllLocked();
}

Status TaskPersistence::SaveAllAfter(const std::function<Status()>& change, const std::function<void()>& undo) {
  // One lock over the change and its save: no other snapshot can write a
  // state in between.
  std::lock_guard lock(mu_);
  if (auto st = change(); !st) return st;
  Status st = saveAllLocked();
  if (!st) undo();
  return st;
}

void TaskPersistence::OfferProgress(const std::string& id, RecordCommitter::Source current) {
  if (admission_.PersistenceDisabled()) return;
  // Without the database progress is not written: the JSON list is only
  // rewritten whole, at state changes.
  if (records_) records_->Offer(id, std::move(current));
}

Status TaskPersistence::CommitRecords(std::vector<std::pair<std::string, RecordCommitter::Source>> records) {
  if (admission_.PersistenceDisabled()) return Ok();
  if (records_) return records_->Commit(std::move(records));
  // The JSON list is only written whole: a failed write is taken again by
  // the saver, which keeps trying until one succeeds.
  Status st = SaveAll();
  if (!st) RequestSave();
  return st;
}

Status TaskPersistence::FlushRecords() { return records_ ? records_->Commit({}) : Ok(); }

Status TaskPersistence::commitBatch(const std::vector<RecordCommitter::Source>& batch) {
  if (admission_.PersistenceDisabled()) return Ok();
  std::lock_guard lock(mu_);
  if (admission_.PersistenceDisabled()) return Ok();
  std::shared_ptr<LmdbTaskStore> store = Store();
  if (!store) return Ok();
  std::vector<TaskPtr> snapshots;
  snapshots.reserve(batch.size());
  for (const auto& current : batch) {
    if (TaskPtr snapshot = current()) snapshots.push_back(std::move(snapshot));
  }
  if (snapshots.empty()) return Ok();
  return store->SaveTaskSnapshots(snapshots);
}

Status TaskPersistence::Remove(const std::string& id, const std::function<bool()>& detach,
                               const std::function<void()>& restore) {
  std::lock_guard lock(mu_);
  if (!detach()) return Ok();
  std::shared_ptr<LmdbTaskStore> store = Store();
  Status st = store ? store->DeleteTask(id) : saveJSON(snapshots_());
  if (!st) restore();
  return st;
}

namespace {
// What a failed final snapshot leaves unsaved: every task's state at exit,
// and, named, the tasks whose latest change never reached the disk at all.
Error unsavedSnapshotError(size_t tasks, const std::vector<std::string>& never_written, const Error& cause) {
  constexpr size_t kNamed = 10;
  if (never_written.empty()) return Wrapf("保存退出任务快照: {} 个任务的退出状态未能保存: {}", tasks, cause);
  std::string ids;
  for (size_t i = 0; i < never_written.size() && i < kNamed; ++i) ids += (i == 0 ? "" : ", ") + never_written[i];
  if (never_written.size() > kNamed) ids += " 等";
  return Wrapf("保存退出任务快照: {} 个任务的退出状态未能保存，其中 {} 个任务的最近变更从未写入（{}）: {}", tasks,
               never_written.size(), ids, cause);
}
}  // namespace

void TaskPersistence::Close(std::vector<Error>& errs) {
  std::vector<std::string> never_written;
  if (records_) never_written = records_->Stop();
  stopSaver();
  std::lock_guard lock(mu_);
  std::shared_ptr<LmdbTaskStore> store = Store();
  if (!store) return;
  // The final snapshot does not go through the normal save paths: the
  // disabled persistence does not stop it. It holds every task, so it also
  // writes what the record committer still had to retry.
  const std::vector<TaskPtr> snapshots = snapshots_();
  if (auto st = store->SaveTaskSnapshots(snapshots); !st) {
    // Only tasks still held count: a creation that failed left none.
    std::set<std::string> held;
    for (const auto& t : snapshots) {
      if (t) held.insert(t->ID);
    }
    std::erase_if(never_written, [&](const std::string& id) { return !held.contains(id); });
    Error err = unsavedSnapshotError(snapshots.size(), never_written, st.error());
    Logf("[Persistence] {}", err);
    errs.push_back(std::move(err));
  }
  if (auto st = store->Close(); !st) {
    errs.push_back(Wrapf("关闭任务数据库: {}", st.error()));
    return;
  }
  std::lock_guard store_lock(store_mu_);
  if (store_ == store) {
    store_.reset();
  } else {
    errs.push_back(Errorf("任务数据库 owner 在关闭期间发生变化"));
  }
}

Status TaskPersistence::CloseForReset(const std::function<Status(LmdbTaskStore&)>& close) {
  if (records_) records_->Stop();
  stopSaver();
  std::lock_guard lock(mu_);
  std::shared_ptr<LmdbTaskStore> store = Store();
  if (!store) return Ok();
  if (Status st = close ? close(*store) : store->Close(); !st) return Fail(Wrapf("关闭任务数据库: {}", st.error()));
  std::lock_guard store_lock(store_mu_);
  if (store_ != store) return Fail(Errorf("任务数据库 owner 在关闭期间发生变化"));
  store_.reset();
  return Ok();
}

// ---- the saver ----

void TaskPersistence::RequestSave() {
  if (admission_.PersistenceDisabled()) return;
  std::lock_guard lock(saver_mu_);
  if (saver_stop_) return;
  save_pending_ = true;
  saver_cv_.notify_all();
}

void TaskPersistence::saverLoop() {
  std::unique_lock lock(saver_mu_);
  bool retry = false;  // the last snapshot failed: another one is due
  std::chrono::steady_clock::time_point retry_at;
  for (;;) {
    const auto woken = [this] { return save_pending_ || saver_stop_; };
    if (retry) {
      saver_cv_.wait_until(lock, retry_at, woken);
    } else {
      saver_cv_.wait(lock, woken);
    }
    if (saver_stop_) return;
    if (!save_pending_ && std::chrono::steady_clock::now() < retry_at) continue;
    save_pending_ = false;
    saving_ = true;
    lock.unlock();
    const Status st = RunSafeStatus(kSaveTaskName, [&] { return SaveAll(); });
    // A state change whose snapshot failed stays unsaved until a later
    // snapshot: one is taken again after a pause, and logged only the
    // first time.
    if (!st && !retry) Logf("[Persistence] 保存任务失败: {}", st.error());
    lock.lock();
    retry = !st;
    if (retry) retry_at = std::chrono::steady_clock::now() + kRetryDelay;
    saving_ = false;
    saver_cv_.notify_all();
  }
}

void TaskPersistence::stopSaver() {
  {
    std::lock_guard lock(saver_mu_);
    saver_stop_ = true;
    saver_cv_.notify_all();
  }
  if (saver_.joinable()) saver_.join();
}

void TaskPersistence::WaitSaverIdle() {
  std::unique_lock lock(saver_mu_);
  saver_cv_.wait(lock, [this] { return saver_stop_ || (!save_pending_ && !saving_); });
}

}  // namespace qorv::manager
