#pragma once
// LmdbTaskStore: the task database, one LMDB file with the buckets
// "tasks", "chunks" and "bt_tasks_v1" (their key forms and the file's
// name: task_store_layout.h). Every write is durable before the call
// returns.
//
// Writes of "tasks" records (and the deletes that also clear a task's
// "chunks" keys) go first to the task journal beside the file,
// "<file>-journal" (TaskJournal): one synced append instead of a synced
// LMDB commit, which costs two flushes. The journal's records are applied
// to the database in one transaction when it fills, before a write too
// large for it, when the store closes and when it is opened again after a
// crash; until then reads see them over the database's own records. A store
// opened while another one holds the journal reads it but writes no task
// record.
//
// A full volume never costs a record that was acknowledged: a write that
// cannot be made durable fails with its reason and leaves the journal and
// the database as they were. Every write of the database first checks that
// its volume keeps kTaskStoreFreeSpaceReserve free (the settings file, the
// BitTorrent metainfo and resume files share the data folder) and is
// refused with a disk-space error otherwise; the journal's fill takes half
// of the room above that at most. A journal that cannot be opened may hold
// acknowledged records: the store then loads the database, refuses every
// "tasks" write (a later open would lay the journal's records over them)
// and says so in the log.
//
// Ownership and threads: the DownloadManager opens one store at start-up
// and owns it until shutdown or factory reset closes it. Every method is
// safe from any thread; LMDB serialises write transactions and runs reads
// beside them. HTTP/FTP writers are ordered by the manager's persistence
// lock, BitTorrent writers by the BitTorrent task manager. Lock order:
// chunks_mu_, then journal_mu_ (every "tasks" write, checkpoint and the
// start of a read of it), then env_mu_ (shared by every operation,
// exclusive in Close), then the environment's own resize lock.
//
// The BitTorrent operations work on the record's JSON form, which keeps
// this store free of the BitTorrent task core; the manager installs the
// typed record's check (decode, then its own validation) through
// SetBTTaskValidator (ValidateBTTaskJson, bt_task_store.h), run on every
// BitTorrent record saved or loaded; the record's JSON form, its coded
// failures and its upgrade: bt_record_json.h.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "downloader/download_task.h"
#include "manager/bt_record_json.h"
#include "manager/task_journal.h"
#include "manager/task_store_layout.h"

namespace qorv::manager {

namespace detail {
class LmdbEnv;
class LmdbTxn;
}

class LmdbTaskStore {
 public:
  // Opens or creates the database at `path`: the parent folder is made
  // (0755) when missing ("创建数据库目录失败: %w"), the file is opened with
  // mode 0600, and the three buckets are created when missing in one write
  // transaction ("初始化 Buckets 失败: %w").
  static Result<std::unique_ptr<LmdbTaskStore>> NewLmdbTaskStore(const std::string& path);
  // The same with a smaller starting map or journal (tests of map growth
  // and of checkpoints).
  static Result<std::unique_ptr<LmdbTaskStore>> NewLmdbTaskStoreWithMapSize(
      const std::string& path, size_t map_size,
      size_t journal_capacity = detail::TaskJournal::kDefaultCapacity);

  ~LmdbTaskStore();
  LmdbTaskStore(const LmdbTaskStore&) = delete;
  LmdbTaskStore& operator=(const LmdbTaskStore&) = delete;

  // Applies the journal's records and closes the database when open; later
  // operations fail with "任务数据库已关闭". A second Close succeeds. When
  // the records cannot be applied they stay in the journal for the next
  // open (logged).
  Status Close();
  const std::string& Path() const { return path_; }

  // ---- HTTP/FTP tasks ----
  // One write transaction putting a snapshot of `task` under its id.
  Status SaveTask(const downloader::TaskPtr& task);
  // One write transaction for the whole list: null entries are skipped
  // ("[LmdbTaskStore] 跳过空任务快照"); records of tasks not in the list stay.
  Status SaveAllTasks(const std::vector<downloader::TaskPtr>& tasks);
  // SaveAllTasks for a list of private snapshots (SnapshotTask copies that
  // no one else holds): the same transaction without copying them again.
  Status SaveTaskSnapshots(const std::vector<downloader::TaskPtr>& snapshots);
  // Every decodable record of "tasks" in key order; undecodable records are
  // logged ("[LmdbTaskStore] 反序列化任务 %s 失败: %v") and skipped. No repair
  // of its own: `keep`, when given, sees each decoded task on one of the
  // decoding threads (several at once, each task once) and drops it by
  // returning false.
  using LoadedTaskFilter = std::function<bool(const downloader::TaskPtr& task)>;
  Result<std::vector<downloader::TaskPtr>> LoadAllTasks(const LoadedTaskFilter& keep = nullptr);
  // Deletes the record and every "chunks" key "<id>/..."; absent is fine.
  Status DeleteTask(const std::string& id);

  Status SaveChunkProgress(const std::string& task_id, const downloader::Chunk& chunk);
  Status SaveChunksBatch(const std::string& task_id, const downloader::ChunkList& chunks);
  Result<downloader::ChunkList> LoadChunksForTask(const std::string& task_id);

  // Moves an old JSON task list into "tasks" in one write transaction and
  // renames the file to "<path>.migrated.bak". A missing file or an empty
  // list does nothing.
  Status MigrateFromJSON(const std::string& path);

  // ---- BitTorrent records (the BitTorrent task manager's store) ----
  // Validates, then puts the compact JSON under its id. Validation errors
  // are returned as they are; others as BT_PERSISTENCE_ERROR "save_bt_task".
  Status SaveBTTask(const Json& task);
  // nullopt when absent. An upgraded record is written back.
  Result<std::optional<Json>> LoadBTTask(const std::string& id);
  // Every record, upgraded ones written back, ordered by created_time then
  // id. One bad record fails the whole load (BT_PERSISTENCE_ERROR
  // "load_bt_tasks").
  Result<std::vector<Json>> LoadBTTasks();
  Status DeleteBTTask(const std::string& id);

  // Installs the record check of the BitTorrent task core. Call before the
  // store is shared.
  void SetBTTaskValidator(BTTaskValidator validator) { validator_ = std::move(validator); }

 private:
  using TaskBatch = std::vector<detail::JournalRecord>;

  LmdbTaskStore(std::string path, std::unique_ptr<detail::LmdbEnv> env, std::unique_ptr<detail::TaskJournal> journal);
  // Runs fn with the open environment under env_mu_ (shared).
  Status withEnv(const std::function<Status(detail::LmdbEnv&)>& fn) const;
  // One write transaction, once the volume keeps its reserve; a disk-full
  // failure comes back as the store's disk-space error.
  Status update(const std::function<Status(detail::LmdbTxn&)>& body) const;
  Status ensureRoom() const;
  // Logs the first refusal for want of space and the first write after.
  void noteSpace(const Status& st) const;
  Result<std::pair<Json, bool>> decodeBTTask(std::string_view key, std::string_view value) const;
  // Takes what the journal held at open; applies it when the journal is
  // ours.
  void recoverJournal();
  // Stores "tasks" records: appended to the journal when they fit, else in
  // one transaction of their own after a checkpoint.
  Status writeTaskRecords(const TaskBatch& batch);
  // Caller holds journal_mu_. Applies unapplied_ in one transaction, then
  // resets the journal.
  Status checkpointLocked();
  // Puts "chunks" rows (key, value) of one task in one write transaction,
  // after applying a journal record of that task still waiting. Takes
  // journal_mu_.
  Status putChunkRows(const std::string& task_id, const std::vector<std::pair<std::string, std::string>>& rows);
  // Caller holds journal_mu_. One write transaction for `batch`.
  Status applyLocked(const TaskBatch& batch);
  // Caller holds journal_mu_. Files the journal's newest record per key in
  // unapplied_.
  void keepUnappliedLocked(const TaskBatch& batch);

  // Set at construction.
  const std::string path_;
  BTTaskValidator validator_ = DefaultBTTaskValidator;

  // Serialises SaveChunksBatch.
  std::mutex chunks_mu_;

  mutable std::mutex journal_mu_;
  std::unique_ptr<detail::TaskJournal> journal_;  // guarded by journal_mu_; null once closed
  // The newest value of every key whose journal record the database does
  // not hold yet; nullopt: deleted.
  std::map<std::string, std::optional<std::string>, std::less<>> unapplied_;  // guarded by journal_mu_
  // A reset failed after its checkpoint (the journal may still hold records
  // the database has overtaken), or the journal could not be opened: no
  // task record is written any more.
  Error journal_broken_;  // guarded by journal_mu_
  bool closed_ = false;   // guarded by journal_mu_
  mutable std::atomic<bool> out_of_space_{false};

  mutable std::shared_mutex env_mu_;
  std::unique_ptr<detail::LmdbEnv> env_;  // guarded by env_mu_; null once closed
};

}  // namespace qorv::manager
