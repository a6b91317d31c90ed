#pragma once
// WorkerRegistry: the running HTTP/FTP workers, one record per task: the
// worker's generation, its cancel function, its done signal and its
// downloader. The number of records is what the concurrency limit counts.
// The workers' threads belong to the registry's thread set (a worker's
// finish step goes on briefly after its record is gone, so a record cannot
// own its thread); JoinThreads waits for every one of them.
//
// Generations refuse a stale worker's writes: each registration takes the
// next number, and only the worker whose number is still in the record may
// write to the task. A worker replaced while it was still winding down is
// kept as stale, so shutdown awaits it too.
//
// Lock: mu_, the facade's worker lock: taken after the persistence lock
// and before the task-map lock and any downloader or task state lock. The
// callbacks of CancelWhile and Release, and the snapshots, run under it.
// Threads: any; the finish step runs on the worker's own thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "downloader/download_task.h"
#include "manager/done_signal.h"
#include "base/thread_set.h"

namespace qorv::downloader {
class Downloader;
}

namespace qorv::manager {

using DownloaderPtr = std::shared_ptr<downloader::Downloader>;

// What a worker keeps of its registration.
struct WorkerTicket {
  uint64_t generation = 0;
  DoneSignalPtr done;  // closed by the worker's finish step
};

class WorkerRegistry {
 public:
  // How long stopping operations wait for an old worker by default.
  static constexpr std::chrono::seconds kDefaultStopTimeout{2};

  WorkerRegistry() = default;
  WorkerRegistry(const WorkerRegistry&) = delete;
  WorkerRegistry& operator=(const WorkerRegistry&) = delete;

  // Makes a new current worker of `id` with the next generation and a
  // fresh done signal.
  WorkerTicket Register(const std::string& id, std::function<void()> cancel, DownloaderPtr downloader);
  // Starts a worker's thread (see ThreadSet::Go).
  void Run(std::string name, std::function<void()> body, PanicHandler on_panic);
  // The finish step: removes the record when it is still the ticket's and
  // runs `owned(true)` under the lock, else `owned(false)`. Does not close
  // the done signal: the caller does once the outcome is recorded.
  void Release(const std::string& id, const WorkerTicket& ticket,
               const std::function<void(bool owner)>& owned);
  // Runs `body` under the lock held exclusively; `cancel(id)` cancels the
  // current worker of `id` (its record stays until its finish step) and
  // gives whether there was one.
  using CancelFn = std::function<bool(const std::string& id)>;
  void CancelWhile(const std::function<void(const CancelFn& cancel)>& body);

  // Runs `fn` under the lock (shared) while `generation` is the current
  // worker of `id`; gives fn's answer, false when not current.
  bool WhileCurrent(const std::string& id, uint64_t generation, const std::function<bool()>& fn) const;
  bool Has(const std::string& id) const;
  size_t Count() const;
  // The done signal of the current worker of `id`; null without one.
  DoneSignalPtr Done(const std::string& id) const;
  // A worker of `id` has not run its finish step yet.
  bool Running(const std::string& id) const;
  DownloaderPtr Downloader(const std::string& id) const;
  // The task ids of the current workers, in id order.
  std::vector<std::string> IDs() const;
  // The engines of the current workers that have one, copied under the lock.
  std::vector<DownloaderPtr> Downloaders() const;
  // A copy of `task`: through the current worker's downloader while one is
  // registered, else a plain copy. Held under the lock, so no worker can
  // start writing the task while a plain copy is made.
  downloader::TaskPtr Snapshot(const downloader::TaskPtr& task) const;
  std::vector<downloader::TaskPtr> Snapshots(const std::vector<downloader::TaskPtr>& tasks) const;

  // Shutdown: the cancel functions of the current workers and the done
  // signals of every worker, stale ones included.
  std::vector<std::function<void()>> Cancels() const;
  std::vector<DoneSignalPtr> AllDones() const;
  // Replaced workers that have not run their finish step yet.
  size_t StaleRunning() const;
  // Waits for every worker thread to return and joins it. Not from a worker.
  void JoinThreads() { threads_.JoinAll(); }
  size_t ThreadsRunning() const { return threads_.Running(); }

  // A test shortens it; 0 or less means the default.
  void SetStopTimeout(Duration d);
  Duration StopTimeout() const;

 private:
  struct Record {
    uint64_t generation = 0;
    std::function<void()> cancel;  // cancels the worker's context
    DoneSignalPtr done;
    DownloaderPtr downloader;  // the run's engine; may be null
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, Record> records_;     // guarded by mu_
  std::vector<DoneSignalPtr> stale_dones_;    // guarded by mu_; replaced before they closed
  uint64_t last_generation_ = 0;              // guarded by mu_
  std::atomic<Duration::rep> stop_timeout_{0};

  // Declared last: joined first on destruction, while the records exist.
  ThreadSet threads_;
};

}  // namespace qorv::manager
