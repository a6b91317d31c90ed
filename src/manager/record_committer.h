#pragma once
// RecordCommitter: the write-behind queue of single task records. Chunk
// workers offer their task's progress many times a second; the committer
// keeps only the latest source per task and writes everything pending in
// one synced transaction (group commit), at the latest `delay` after the
// first offer of a batch. A caller that needs its record durable before it
// goes on (a status change, a new task) commits instead: when no batch is
// being written it writes the pending batch itself, on its own thread, so
// a lone caller waits for one write and no thread hand-off; otherwise it
// joins the next batch, which the first of its waiters writes as soon as
// the current one ends, and waits for that batch's outcome.
//
// A batch that fails is not dropped: each of its sources that no newer one
// has replaced goes back into the pending set, and the thread writes them
// again `retry_delay` later (sooner when a caller commits). The callers that
// waited for the batch get its failure. The failure handler hears of the
// first failure no caller waited for after a written batch, not of every
// retry.
//
// A source is asked for its record only when the batch is written, under
// whatever lock the commit function takes, so a record is never older than
// the batch and a source may refuse (null) when it is no longer current.
// The commit function runs on the committer's thread or on a committing
// caller's, one batch at a time, and takes the locks a committing caller
// could take itself.
//
// Lock: mu_, a leaf: no callback runs under it. Threads: any; one thread of
// its own for offers, joined by Stop (or the destructor).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "downloader/download_task.h"

namespace qorv::manager {

class RecordCommitter {
 public:
  // The record to write now, or null to write nothing for it.
  using Source = std::function<downloader::TaskPtr()>;
  // Writes the records of one batch in one transaction.
  using CommitFn = std::function<Status(const std::vector<Source>& batch)>;
  // Called with the failure of a batch no caller waited for.
  using FailureFn = std::function<void(const Error& err)>;

  static constexpr std::chrono::milliseconds kDefaultRetryDelay{1000};

  RecordCommitter(CommitFn commit, std::chrono::milliseconds delay, FailureFn on_failure = nullptr,
                  std::chrono::milliseconds retry_delay = kDefaultRetryDelay);
  ~RecordCommitter();
  RecordCommitter(const RecordCommitter&) = delete;
  RecordCommitter& operator=(const RecordCommitter&) = delete;

  // Keeps `source` as the latest of task `id`, replacing a pending one;
  // written within the delay. Never blocks on a write.
  void Offer(const std::string& id, Source source);
  // Keeps every source like Offer and waits until a batch holding them all
  // is written; gives that batch's outcome. Ok without writing once stopped.
  Status Commit(std::vector<std::pair<std::string, Source>> sources);
  // Drops what is pending (its waiters get Ok), waits for a batch being
  // written and joins the thread; later offers and commits write nothing.
  // Gives the ids whose records were dropped unwritten (failed batches
  // among them). Idempotent. Not to be called under a lock the commit
  // function takes.
  std::vector<std::string> Stop();

  // Batches written so far and records waiting for the next (tests).
  uint64_t BatchesWritten() const;
  size_t PendingRecords() const;

 private:
  // One batch's outcome, shared by the callers waiting for it.
  struct Outcome {
    bool done = false;
    Status status = Ok();
  };
  void loop();
  // Caller holds mu_: files `source` under `id`; hands back the one it
  // replaced.
  void keepLocked(const std::string& id, Source source, Source& replaced);
  // Caller holds mu_ (through `lock`) and no batch is being written: writes
  // everything pending, with mu_ released meanwhile; `waited` says whether a
  // caller waits for the outcome.
  void writePendingLocked(std::unique_lock<std::mutex>& lock, bool waited);

  const CommitFn commit_;
  const std::chrono::milliseconds delay_;
  const FailureFn on_failure_;
  const std::chrono::milliseconds retry_delay_;

  mutable std::mutex mu_;
  std::condition_variable loop_cv_;  // the thread waits for offers and the delay
  std::condition_variable done_cv_;  // committing callers wait for a batch
  int waiters_ = 0;                  // guarded by mu_; on done_cv_
  std::map<std::string, Source> pending_;           // guarded by mu_; task id → latest
  std::chrono::steady_clock::time_point first_at_;  // guarded by mu_; first offer of pending_
  std::shared_ptr<Outcome> next_;                   // guarded by mu_; the pending batch's outcome
  // Not before this does the thread write again after a failed batch.
  std::chrono::steady_clock::time_point retry_at_{};  // guarded by mu_
  bool retrying_ = false;                           // guarded by mu_; the last batch failed
  bool failure_reported_ = false;                   // guarded by mu_; since the last written batch
  bool writing_ = false;                            // guarded by mu_; a batch is being written
  bool stop_ = false;                               // guarded by mu_
  uint64_t written_ = 0;                            // guarded by mu_
  std::thread thread_;                              // started last in the constructor
};

}  // namespace qorv::manager
