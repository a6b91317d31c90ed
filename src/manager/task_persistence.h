#pragma once
// TaskPersistence: where the HTTP/FTP tasks are kept between runs. Owns the
// task database (LmdbTaskStore over "qorv_tasks.db"), or, when it cannot be
// opened, the JSON fallback list "tasks.json" of the data folder; the
// persistence lock that orders every write; and the saver thread that
// writes full snapshots in the background.
//
// Writes:
// - RequestSave: a full snapshot after a state change, written by the
//   saver thread. Requests that arrive while one is pending merge into it
//   (group commit): the snapshot is taken when the write begins, so it
//   holds every change requested before.
// - SaveAll: a full snapshot on the caller's thread.
// - OfferProgress: one running task's progress, from its chunk worker's
//   thread, database only. Handed to the record committer, which keeps
//   the latest per task and writes all pending records in one synced
//   transaction a few times a second; the chunk worker never waits for
//   the disk.
// - CommitRecords: single records that must be durable before the caller
//   goes on (a new task, a status change), written by the record
//   committer in the next batch, grouped with whatever else is pending.
//   Without the database: a full snapshot of the JSON list.
//   Every record source is asked at commit time under the lock, so it can
//   refuse a worker that is no longer the task's current one.
// - Remove: one record, with the map change the caller makes under the
//   lock (and undoes when the write fails).
// - Close: the final snapshot and the close of the database (shutdown).
// A write that fails is never dropped: the record committer keeps a failed
// batch and writes it again, the saver takes another snapshot after a
// failed one, and the callers that wait for a write get its failure.
// Once the admission gate disables persistence, RequestSave, SaveAll,
// OfferProgress and CommitRecords write nothing; Remove and Close still do.
//
// Lock: mu_, the facade's persistence lock: taken after the lifecycle and
// task-operation locks and before the worker lock. The snapshot source
// given at construction runs under it. store_mu_ is a leaf guarding the
// store pointer for quick reads. Threads: any; the saver and the record
// committer run on their own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "downloader/download_task.h"
#include "manager/operation_admission.h"
#include "manager/record_committer.h"

namespace qorv::manager {

class LmdbTaskStore;

class TaskPersistence {
 public:
  // Copies of every task as it should be stored.
  using SnapshotSource = std::function<std::vector<downloader::TaskPtr>()>;

  // Opens the database in `data_dir` or falls back to the JSON list at
  // `tasks_json_path` (logging why); starts the saver thread.
  TaskPersistence(const std::string& data_dir, std::string tasks_json_path,
                  const OperationAdmission& admission, SnapshotSource snapshots);
  // Stops the saver; a pending request is dropped.
  ~TaskPersistence();
  TaskPersistence(const TaskPersistence&) = delete;
  TaskPersistence& operator=(const TaskPersistence&) = delete;

  bool HasDatabase() const;
  // The open database or null; the BitTorrent records live in it too.
  std::shared_ptr<LmdbTaskStore> Store() const;

  // Reads the stored tasks (migrating the JSON list into a new database
  // first) and repairs them for this run; logs how many it loaded.
  Result<std::vector<downloader::TaskPtr>> Load();

  void RequestSave();
  Status SaveAll();
  // How long progress may wait for its batch.
  static constexpr std::chrono::milliseconds kProgressCommitDelay{250};
  // How soon a failed write (a full volume) is tried again.
  static constexpr std::chrono::milliseconds kRetryDelay{1000};

  // `current` gives the snapshot to write, or null when the worker is no
  // longer the task's current one. Never waits for a write.
  void OfferProgress(const std::string& id, RecordCommitter::Source current);
  // Returns once the records (each source's id and its snapshot) are
  // written, or failed to be.
  Status CommitRecords(std::vector<std::pair<std::string, RecordCommitter::Source>> records);
  // Under the lock: `detach` takes the task out of the map (false: nothing
  // to remove, Ok); the record is then deleted (or, on the JSON list, the
  // list rewritten); on failure `restore` puts the task back.
  Status Remove(const std::string& id, const std::function<bool()>& detach,
                const std::function<void()>& restore);
  // Under the lock: `change` runs (its failure is returned, nothing is
  // written), then a full snapshot; when that fails, `undo` runs.
  Status SaveAllAfter(const std::function<Status()>& change, const std::function<void()>& undo);
  // Stops the saver, writes the final snapshot into the database and
  // closes it; each failure is appended to `errs`. No snapshot on the
  // JSON list, which keeps what the last save wrote.
  void Close(std::vector<Error>& errs);
  // Factory reset: stops the saver and the record committer and closes the
  // database without a snapshot (through `close`, or LmdbTaskStore::Close when
  // empty); afterwards there is no store and nothing is written any more.
  // Errors: "关闭任务数据库: <cause>" (the database stays open) and
  // "任务数据库 owner 在关闭期间发生变化". Nothing to do on the JSON list.
  Status CloseForReset(const std::function<Status(LmdbTaskStore&)>& close);

  // Writes the pending progress now and waits for it (tests).
  Status FlushRecords();
  // Waits until no requested save is pending or being written (tests).
  void WaitSaverIdle();

 private:
  Status saveAllLocked();
  Status commitBatch(const std::vector<RecordCommitter::Source>& batch);
  Status saveJSON(const std::vector<downloader::TaskPtr>& snapshots) const;
  Result<std::vector<downloader::TaskPtr>> loadJSON();
  void saverLoop();
  void stopSaver();

  // Set at construction.
  const std::string tasks_json_path_;
  const OperationAdmission& admission_;
  const SnapshotSource snapshots_;

  std::mutex mu_;  // the persistence lock

  mutable std::mutex store_mu_;
  std::shared_ptr<LmdbTaskStore> store_;  // guarded by store_mu_; swapped under mu_ too

  std::mutex saver_mu_;
  std::condition_variable saver_cv_;
  bool save_pending_ = false;  // guarded by saver_mu_
  bool saving_ = false;        // guarded by saver_mu_
  bool saver_stop_ = false;    // guarded by saver_mu_
  std::thread saver_;          // started last in the constructor

  // With the database only; stopped before it closes.
  std::unique_ptr<RecordCommitter> records_;
};

}  // namespace qorv::manager
