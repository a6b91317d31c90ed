#include "manager/lmdb_task_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "config/data_dir.h"
#include "downloader/disk_space.h"
#include "manager/lmdb_env.h"
#include "manager/parallel_slices.h"

namespace qorv::manager {

using downloader::Chunk;
using downloader::ChunkList;
using downloader::TaskPtr;

namespace {
// Mode of the database file: it holds request credentials and cookies.
constexpr mode_t kStoreFileMode = 0600;
constexpr mode_t kStoreDirMode = 0755;
constexpr unsigned kBucketCount = 3;

const Error& errStoreClosed() {
  static const Error err = Error::New("任务数据库已关闭");
  return err;
}

Result<MDB_dbi> bucket(const detail::LmdbTxn& txn, const char* name) {
  auto dbi = txn.Bucket(name);
  if (!dbi) return Fail(Errorf("bucket {} 不存在", name));
  return *dbi;
}

// The store's own disk-space error: typed like the transfer engine's, so
// callers test it the same way, worded for the data folder.
Error storeSpaceError(const std::string& dir, int64_t free, Error cause) {
  downloader::DiskSpaceError e;
  e.Path = dir;
  e.AvailableBytes = free;
  e.ReserveBytes = kTaskStoreFreeSpaceReserve;
  e.IsSafetyReserve = true;
  e.Cause = cause;
  std::string text =
      free >= 0 ? fmt::format("任务数据库磁盘空间不足: {} 可用空间 {}，低于 {} 安全余量，任务记录无法保存，请清理磁盘后重试",
                              dir, downloader::formatBytes(free), downloader::formatBytes(kTaskStoreFreeSpaceReserve))
                : fmt::format("任务数据库磁盘空间不足: {} 无法继续写入，任务记录无法保存，请清理磁盘后重试", dir);
  std::vector<Error> causes{downloader::ErrInsufficientDiskSpace};
  if (cause) causes.push_back(std::move(cause));
  return Error::Typed<downloader::DiskSpaceError>(std::move(e), std::move(text), std::move(causes));
}

std::string chunkKey(const std::string& task_id, int chunk_id) {
  return fmt::format("{}/{}", task_id, chunk_id);
}

// Decodes one stored task value. A record whose fields have the wrong JSON
// kinds counts as undecodable, as a strict decoder would see it.
Result<TaskPtr> decodeTask(std::string_view value) {
  auto j = ParseJson(value);
  if (!j) return Fail(j.error());
  if (!j->is_object() && !j->is_null()) return Fail(Errorf("任务记录不是 JSON 对象"));
  DecodeErrors errs;
  TaskPtr t = downloader::DownloadTaskFromJson(*j, errs);
  if (!errs.Ok()) return Fail(errs.First());
  return t;
}

using detail::JournalRecord;

// The records of a snapshot of every non-null task; what SaveAllTasks, the
// migration and the shutdown snapshot share. A task that does not encode
// fails the whole list, so nothing of it is written.
Result<std::vector<JournalRecord>> encodeTaskSnapshots(const std::vector<TaskPtr>& tasks, bool copy) {
  std::vector<JournalRecord> out;
  out.reserve(tasks.size());
  for (const auto& task : tasks) {
    if (!task) {
      Logf("[LmdbTaskStore] 跳过空任务快照");
      continue;
    }
    TaskPtr snap = copy ? downloader::SnapshotTask(task) : task;
    auto data = EncodeCompact(downloader::ToJson(*snap));
    if (!data) return Fail(Wrapf("序列化任务 {} 失败: {}", snap->ID, data.error()));
    out.push_back(JournalRecord{JournalRecord::Op::kPut, snap->ID, std::move(*data)});
  }
  return out;
}

// Deletes every "chunks" key "<id>/...".
Status deleteChunkKeys(detail::LmdbTxn& txn, MDB_dbi chunks, const std::string& id) {
  const std::string prefix = id + "/";
  std::vector<std::string> keys;
  auto walk = txn.Walk(chunks, prefix, [&](std::string_view key, std::string_view) {
    if (!key.starts_with(prefix)) return false;
    keys.emplace_back(key);
    return true;
  });
  if (!walk) return walk;
  for (const auto& key : keys) {
    if (auto st = txn.Delete(chunks, key); !st) return st;
  }
  return Ok();
}

// Writes the records in order inside one transaction.
Status putTaskRecords(detail::LmdbTxn& txn, const std::vector<JournalRecord>& batch) {
  auto tasks = bucket(txn, kTasksBucket);
  if (!tasks) return Fail(tasks.error());
  auto chunks = bucket(txn, kChunksBucket);
  if (!chunks) return Fail(chunks.error());
  for (const auto& r : batch) {
    if (r.op == JournalRecord::Op::kPut) {
      if (auto st = txn.Put(*tasks, r.key, r.value); !st) return st;
      continue;
    }
    if (auto st = txn.Delete(*tasks, r.key); !st) return st;
    if (auto st = deleteChunkKeys(txn, *chunks, r.key); !st) return st;
  }
  return Ok();
}
}  // namespace

Result<std::string> EncodeCompact(const Json& j) {
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}


std::string TaskJournalPath(const std::string& store_path) { return store_path + "-journal"; }

LmdbTaskStore::LmdbTaskStore(std::string path, std::unique_ptr<detail::LmdbEnv> env,
                     std::unique_ptr<detail::TaskJournal> journal)
    : path_(std::move(path)), journal_(std::move(journal)), env_(std::move(env)) {}

LmdbTaskStore::~LmdbTaskStore() { (void)Close(); }

Result<std::unique_ptr<LmdbTaskStore>> LmdbTaskStore::NewLmdbTaskStore(const std::string& path) {
  return NewLmdbTaskStoreWithMapSize(path, detail::LmdbEnv::kInitialMapSize);
}

Result<std::unique_ptr<LmdbTaskStore>> LmdbTaskStore::NewLmdbTaskStoreWithMapSize(const std::string& path, size_t map_size,
                                                                      size_t journal_capacity) {
  std::string dir = DirName(path);
  if (!dir.empty() && dir != ".") {
    if (auto st = MakeDirs(dir, kStoreDirMode); !st) {
      return Fail(Wrapf("创建数据库目录失败: {}", st.error()));
    }
  }
  auto env = detail::LmdbEnv::Open(path, kStoreFileMode, kBucketCount, map_size);
  if (!env) return Fail(Wrapf("打开任务数据库失败: {}", env.error()));
  if (auto st = (*env)->CreateBuckets({kTasksBucket, kChunksBucket, kBTTasksBucket}); !st) {
    return Fail(Wrapf("初始化 Buckets 失败: {}", st.error()));  // env closes on return
  }
  auto journal = detail::TaskJournal::Open(TaskJournalPath(path), journal_capacity, kTaskStoreFreeSpaceReserve);
  std::unique_ptr<LmdbTaskStore> store(
      new LmdbTaskStore(path, std::move(*env), journal ? std::move(*journal) : nullptr));
  if (!journal) {
    // Whatever it holds was acknowledged: the database alone is read, and
    // nothing is written that its records, read back later, could undo.
    store->journal_broken_ = Wrapf("打开任务日志失败，任务记录暂停写入以免覆盖日志中的记录: {}", journal.error());
    Logf("[Critical] {}", store->journal_broken_);
    return store;
  }
  if (const Error& why = store->journal_->FillError()) {
    Logf("[LmdbTaskStore] 任务日志预留空间失败，已归还，改为直接写入数据库: {}", why);
  }
  store->recoverJournal();
  return store;
}

void LmdbTaskStore::recoverJournal() {
  std::lock_guard lock(journal_mu_);
  if (!journal_) return;
  TaskBatch recovered = journal_->TakeRecovered();
  if (recovered.empty()) return;
  keepUnappliedLocked(recovered);
  if (!journal_->Writable()) return;  // its writer applies them
  Logf("[LmdbTaskStore] 从任务日志恢复 {} 条任务记录", recovered.size());
  // Until this succeeds they are read from unapplied_ and stay in the
  // journal; the first write retries it before it goes to the database.
  if (auto st = checkpointLocked(); !st) Logf("[LmdbTaskStore] 任务日志写入数据库失败，记录保留在日志中: {}", st.error());
}

Status LmdbTaskStore::Close() {
  {
    std::lock_guard lock(journal_mu_);
    if (!closed_ && journal_ && journal_->Writable() && !journal_broken_) {
      if (auto st = checkpointLocked(); !st) Logf("[LmdbTaskStore] 关闭时任务日志写入数据库失败，下次打开时恢复: {}", st.error());
    }
    closed_ = true;
    journal_.reset();
    unapplied_.clear();
  }
  std::unique_lock lock(env_mu_);
  env_.reset();
  return Ok();
}

// ---- the journal ----

void LmdbTaskStore::keepUnappliedLocked(const TaskBatch& batch) {
  for (const auto& r : batch) {
    if (r.op == detail::JournalRecord::Op::kPut) {
      unapplied_.insert_or_assign(r.key, r.value);
    } else {
      unapplied_.insert_or_assign(r.key, std::nullopt);
    }
  }
}

Status LmdbTaskStore::applyLocked(const TaskBatch& batch) {
  return update([&](detail::LmdbTxn& txn) { return putTaskRecords(txn, batch); });
}

Status LmdbTaskStore::checkpointLocked() {
  if (closed_) return Fail(errStoreClosed());
  if (journal_broken_) return Fail(journal_broken_);
  if (journal_->Empty() && unapplied_.empty()) return Ok();
  TaskBatch batch;
  batch.reserve(unapplied_.size());
  for (const auto& [key, value] : unapplied_) {
    batch.push_back(value ? detail::JournalRecord{detail::JournalRecord::Op::kPut, key, *value}
                          : detail::JournalRecord{detail::JournalRecord::Op::kDelete, key, {}});
  }
  if (auto st = applyLocked(batch); !st) return st;
  unapplied_.clear();
  if (auto st = journal_->Reset(); !st) {
    // The old records may still be read back at the next open, over
    // whatever later writes put into the database: write nothing more.
    journal_broken_ = Wrapf("任务日志无法重置: {}", st.error());
    Logf("[LmdbTaskStore] {}", journal_broken_);
    return Fail(journal_broken_);
  }
  return Ok();
}

Status LmdbTaskStore::writeTaskRecords(const TaskBatch& batch) {
  std::lock_guard lock(journal_mu_);
  if (closed_) return Fail(errStoreClosed());
  if (journal_broken_) return Fail(journal_broken_);
  if (!journal_->Writable()) return Fail(Errorf("任务日志正被另一个打开的任务数据库使用: {}", journal_->Path()));
  if (batch.empty()) return Ok();
  // The journal's blocks are its own, but a store below its reserve writes
  // nothing at all: what is refused is refused at once, not after the
  // journal has filled.
  if (auto room = ensureRoom(); !room) {
    noteSpace(room);
    return room;
  }
  const size_t size = detail::TaskJournal::EncodedSize(batch);
  if (size > journal_->Capacity()) {
    // Too large for the journal (a full snapshot of many tasks): straight
    // into the database, after what the journal holds.
    if (auto st = checkpointLocked(); !st) return st;
    return applyLocked(batch);
  }
  if (!journal_->Fits(size)) {
    // Full: the records go to the database first. When that fails they
    // stay in the journal, and this batch is refused whole, for its caller
    // to retry; nothing is dropped that was acknowledged.
    if (auto st = checkpointLocked(); !st) return st;
  }
  Status appended = journal_->Append(batch);
  if (appended) {
    keepUnappliedLocked(batch);
    noteSpace(appended);
    return Ok();
  }
  // Whether the failed batch reached the disk is unknown: the checkpoint's
  // reset makes sure it is never read back, and the database takes it.
  Logf("[LmdbTaskStore] 写入任务日志失败，改为直接写入数据库: {}", appended.error());
  if (auto st = checkpointLocked(); !st) return st;
  return applyLocked(batch);
}

Status LmdbTaskStore::withEnv(const std::function<Status(detail::LmdbEnv&)>& fn) const {
  std::shared_lock lock(env_mu_);
  if (!env_) return Fail(errStoreClosed());
  return fn(*env_);
}

Status LmdbTaskStore::ensureRoom() const {
  const std::string dir = DirName(path_);
  auto free = downloader::AvailableDiskSpace(dir.empty() ? "." : dir);
  // An unreadable volume is no reason to refuse: the write itself tells.
  if (!free || *free >= kTaskStoreFreeSpaceReserve) return Ok();
  return Fail(storeSpaceError(dir, *free, Error()));
}

void LmdbTaskStore::noteSpace(const Status& st) const {
  const bool full = !st && downloader::IsDiskSpaceError(st.error());
  // Another failure says nothing about the room.
  if (!st && !full) return;
  if (full == out_of_space_.load(std::memory_order_relaxed)) return;
  if (out_of_space_.exchange(full) == full) return;
  if (full) {
    Logf("[Critical] 任务数据库无法写入，新建任务与状态变更将被拒绝，直到磁盘空间恢复: {}", st.error());
  } else if (st) {
    Logf("[LmdbTaskStore] 任务数据库磁盘空间已恢复，任务记录继续写入");
  }
}

Status LmdbTaskStore::update(const std::function<Status(detail::LmdbTxn&)>& body) const {
  Status st = withEnv([&](detail::LmdbEnv& env) -> Status {
    if (auto room = ensureRoom(); !room) return room;
    Status done = env.Update(body);
    if (done) return done;
    // LMDB reports a page write cut short by a full volume as EIO: a failed
    // write on a volume now below the reserve counts as the volume's.
    const std::string dir = DirName(path_);
    auto free = downloader::AvailableDiskSpace(dir.empty() ? "." : dir);
    if (done.error().Has(ErrorCode::kDiskFull) || (free && *free < kTaskStoreFreeSpaceReserve)) {
      return Fail(storeSpaceError(dir, free ? *free : -1, done.error()));
    }
    return done;
  });
  noteSpace(st);
  return st;
}

Status LmdbTaskStore::SaveTask(const TaskPtr& task) {
  if (!task) return Fail(Errorf("保存任务失败: 任务不能为空"));
  TaskPtr snap = downloader::SnapshotTask(task);
  auto data = EncodeCompact(downloader::ToJson(*snap));
  if (!data) return Fail(Wrapf("序列化任务失败: {}", data.error()));
  return writeTaskRecords({JournalRecord{JournalRecord::Op::kPut, snap->ID, std::move(*data)}});
}

Status LmdbTaskStore::SaveAllTasks(const std::vector<TaskPtr>& tasks) {
  auto batch = encodeTaskSnapshots(tasks, true);
  if (!batch) return Fail(batch.error());
  return writeTaskRecords(*batch);
}

Status LmdbTaskStore::SaveTaskSnapshots(const std::vector<TaskPtr>& snapshots) {
  auto batch = encodeTaskSnapshots(snapshots, false);
  if (!batch) return Fail(batch.error());
  return writeTaskRecords(*batch);
}

Result<std::vector<TaskPtr>> LmdbTaskStore::LoadAllTasks(const LoadedTaskFilter& keep) {
  std::vector<TaskPtr> out;
  std::unique_lock journal(journal_mu_);
  if (closed_) return Fail(errStoreClosed());
  // The journal's records go over the database's. Both are taken at the
  // same moment: the copy under the journal lock, the database's state when
  // its read transaction begins, before the lock is let go, so no checkpoint
  // falls in between.
  const auto overlay = unapplied_;
  auto st = withEnv([&](detail::LmdbEnv& env) {
    return env.View([&](detail::LmdbTxn& txn) -> Status {
      journal.unlock();
      auto dbi = bucket(txn, kTasksBucket);
      if (!dbi) return Fail(dbi.error());
      // The values point into the map, valid while this read lasts; they
      // are decoded on several threads, which is most of a start-up with
      // many stored tasks.
      std::vector<std::pair<std::string_view, std::string_view>> stored;
      auto walked = txn.Walk(*dbi, {}, [&](std::string_view key, std::string_view value) {
        stored.emplace_back(key, value);
        return true;
      });
      if (!walked) return walked;
      // Both lists are in byte order of their keys; the merge keeps it.
      std::vector<std::pair<std::string_view, std::string_view>> records;
      records.reserve(stored.size() + overlay.size());
      size_t i = 0;
      for (auto it = overlay.begin(); i < stored.size() || it != overlay.end();) {
        if (it == overlay.end() || (i < stored.size() && stored[i].first < it->first)) {
          records.push_back(stored[i++]);
          continue;
        }
        if (i < stored.size() && stored[i].first == it->first) ++i;
        if (it->second) records.emplace_back(it->first, *it->second);
        ++it;
      }
      std::vector<Result<TaskPtr>> decoded(records.size());
      std::vector<char> dropped(records.size(), 0);
      ForEachSlice(records.size(), [&](size_t k) {
        decoded[k] = decodeTask(records[k].second);
        if (decoded[k] && keep && !keep(*decoded[k])) dropped[k] = 1;
      });
      out.reserve(records.size());
      for (size_t k = 0; k < records.size(); ++k) {
        if (!decoded[k]) {
          Logf("[LmdbTaskStore] 反序列化任务 {} 失败: {}", records[k].first, decoded[k].error());
        } else if (!dropped[k]) {
          out.push_back(std::move(*decoded[k]));
        }
      }
      return Ok();
    });
  });
  if (!st) return Fail(st.error());
  return out;
}

Status LmdbTaskStore::DeleteTask(const std::string& id) {
  return writeTaskRecords({JournalRecord{JournalRecord::Op::kDelete, id, {}}});
}

Status LmdbTaskStore::SaveChunkProgress(const std::string& task_id, const Chunk& chunk) {
  auto data = EncodeCompact(downloader::ToJson(chunk));
  if (!data) return Fail(data.error());
  return putChunkRows(task_id, {{chunkKey(task_id, chunk.ID), std::move(*data)}});
}

Status LmdbTaskStore::SaveChunksBatch(const std::string& task_id, const ChunkList& chunks) {
  std::lock_guard lock(chunks_mu_);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : chunks) {
    if (!c) continue;
    auto data = EncodeCompact(downloader::ToJson(*c));
    if (!data) continue;  // an unencodable chunk is skipped
    rows.emplace_back(chunkKey(task_id, c->ID), std::move(*data));
  }
  return putChunkRows(task_id, rows);
}

Status LmdbTaskStore::putChunkRows(const std::string& task_id,
                                   const std::vector<std::pair<std::string, std::string>>& rows) {
  std::lock_guard journal(journal_mu_);
  // A delete of the task waiting in the journal would clear these keys
  // when applied: it goes first.
  if (unapplied_.contains(task_id)) {
    if (auto st = checkpointLocked(); !st) return st;
  }
  return update([&](detail::LmdbTxn& txn) -> Status {
    auto dbi = bucket(txn, kChunksBucket);
    if (!dbi) return Fail(dbi.error());
    for (const auto& [key, value] : rows) {
      if (auto st = txn.Put(*dbi, key, value); !st) return st;
    }
    return Ok();
  });
}

Result<ChunkList> LmdbTaskStore::LoadChunksForTask(const std::string& task_id) {
  ChunkList out;
  const std::string prefix = task_id + "/";
  std::lock_guard journal(journal_mu_);
  // A delete waiting in the journal has cleared them already.
  if (auto it = unapplied_.find(task_id); it != unapplied_.end() && !it->second) return out;
  auto st = withEnv([&](detail::LmdbEnv& env) {
    return env.View([&](detail::LmdbTxn& txn) -> Status {
      auto dbi = bucket(txn, kChunksBucket);
      if (!dbi) return Fail(dbi.error());
      return txn.Walk(*dbi, prefix, [&](std::string_view key, std::string_view value) {
        if (!key.starts_with(prefix)) return false;
        auto j = ParseJson(value);
        DecodeErrors errs;
        auto chunk = std::make_shared<Chunk>();
        if (j && j->is_object()) downloader::DecodeValue(*j, *chunk, errs);
        if (!j || !j->is_object() || !errs.Ok()) {
          Error why = !j ? j.error() : !j->is_object() ? Errorf("分块记录不是 JSON 对象") : errs.First();
          Logf("[LmdbTaskStore] 反序列化分块 {} 失败: {}", key, why);
          return true;
        }
        out.push_back(std::move(chunk));
        return true;
      });
    });
  });
  if (!st) return Fail(st.error());
  return out;
}

Status LmdbTaskStore::MigrateFromJSON(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().SystemCode() == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Wrapf("读取 JSON 文件失败: {}", text.error()));
  }
  auto j = ParseJson(*text);
  if (j && !j->is_array()) j = Fail(Errorf("JSON 任务列表不是数组"));
  if (!j) return Fail(Wrapf("解析 JSON 数据失败: {}", j.error()));
  std::vector<TaskPtr> tasks;
  tasks.reserve(j->size());
  for (const auto& e : *j) {
    if (e.is_null()) {
      tasks.push_back(nullptr);
      continue;
    }
    if (!e.is_object()) return Fail(Wrapf("解析 JSON 数据失败: {}", Errorf("任务记录不是 JSON 对象")));
    DecodeErrors errs;
    tasks.push_back(downloader::DownloadTaskFromJson(e, errs));
    if (!errs.Ok()) return Fail(Wrapf("解析 JSON 数据失败: {}", errs.First()));
  }
  if (tasks.empty()) return Ok();
  Logf("[LmdbTaskStore] 从 {} 迁移 {} 个任务到数据库", path, tasks.size());
  auto batch = encodeTaskSnapshots(tasks, false);
  Status st = batch ? writeTaskRecords(*batch) : Fail(batch.error());
  if (!st) return Fail(Wrapf("迁移写入失败: {}", st.error()));
  std::string backup = path + ".migrated.bak";
  if (std::rename(path.c_str(), backup.c_str()) != 0) {
    Logf("[LmdbTaskStore] 备份旧 JSON 文件失败: {}", Error::FromErrno(errno, "rename " + path));
  } else {
    Logf("[LmdbTaskStore] 旧 JSON 已备份为: {}", backup);
  }
  return Ok();
}

}  // namespace qorv::manager
