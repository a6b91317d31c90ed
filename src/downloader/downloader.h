#pragma once
// Downloader: the engine object of one download run of one HTTP/FTP task.
//
// The download task manager builds a fresh Downloader (NewDownloader) for
// every start of a task, fills in its public fields, and then calls, on its
// own worker thread for that task:
// - Start, for a task whose size is known and whose stored content coding
//   needs no decompression: the segmented run over 1..64 chunk workers;
// - StartStreaming, for a task without a size or with a gzip/deflate body:
//   one GET read from the first byte to the end.
// Cancelling the context passed to either pauses the run. While a run lasts
// the manager reads the task only through SnapshotTask of the Downloader
// (which sees the live chunks, split ones included) and may call
// SetWorkerCullingEnabled from any thread; it must not replace the task's
// chunks or configuration. Start and StartStreaming write the final chunk
// list and status before they return.
//
// A Downloader serves one start of one task and is dropped afterwards; it
// is never shared between tasks. Shared (shared_ptr) between the manager,
// which keeps it to snapshot and reconfigure the running task, and the run.
//
// Threads: the run executes on the caller's thread; Start adds one thread
// per chunk worker and, for two or more workers, a culler thread, and joins
// them all before it returns. The memory release after a run is a short
// thread of the Downloader's own, joined at its destruction. OnProgress
// is called from the workers' threads (several at once) and from the
// caller's thread, never while the engine holds scheduler_mu_ or the task's
// state lock.
//
// Lock order: scheduler_mu_, then the task's state lock, then the run's
// ChunkScheduler lock, then a chunk's locks. culler_mu_ is taken alone.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/download_config.h"
#include "downloader/chunk_scheduler.h"
#include "downloader/download_file.h"
#include "downloader/download_task.h"
#include "downloader/memory_release.h"
#include "downloader/retry.h"
#include "downloader/worker_culling.h"
#include "downloader/write_buffer.h"
#include "network/http_client.h"
#include "network/speed_limiter.h"

namespace qorv::downloader {

// Builds the HTTP client of a worker for a configuration and a target IP
// ("" means normal resolution).
using DownloadClientFactory =
    std::function<std::shared_ptr<network::Client>(const config::DownloadConfig& cfg, const std::string& target)>;
// Replaces the sync or the close of the run's file (tests).
using DownloadFileOp = std::function<Status(DownloadFile& file)>;

class Downloader {
 public:
  // Use NewDownloader.
  explicit Downloader(std::shared_ptr<network::SpeedLimiter> global_limiter);
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // ---- Set by the manager before the run starts. ----
  // The process-wide limiter; every write of every run waits on it together
  // with the task's own limiter. May be null.
  std::shared_ptr<network::SpeedLimiter> GlobalLimiter;
  // Called with the live task; may be empty. Must take its own snapshot
  // (SnapshotTask of this Downloader) and must not call back into the run.
  ProgressSaver OnProgress;
  // User agent of download requests when the task's configuration names
  // none (settings "default_user_agent").
  std::string DefaultUserAgent;
  // Browser fingerprint preset that replaces the task's own in every client
  // of the run (settings "tls_fingerprint", normalised); empty keeps the
  // task's.
  std::string DefaultTLSFingerprint;
  // Retry settings of every chunk attempt; empty means DefaultRetryConfig().
  // Each worker installs its own OnRetry.
  std::optional<downloader::RetryConfig> RetryConfig;
  // Slow-worker culling (settings "default_worker_culling"). Change it
  // during a run through SetWorkerCullingEnabled.
  std::atomic<bool> WorkerCullingEnabled{false};

  // ---- The runs. ----
  // Downloads a task of known size over many connections. On return the
  // task is "completed" (no error), "paused" (the context ended; its error
  // is returned) or "failed" (the error is returned), except for the early
  // failures (no task, a resume file that does not fit its chunks, a failed
  // pre-allocation or open), where the status is left to the caller.
  Status Start(const ContextPtr& ctx, const TaskPtr& task);
  // Downloads a task without byte ranges, decompressing gzip/deflate. No
  // error means "completed"; on cancellation or a failed limiter wait the
  // task is "paused" and the error returned; any other error leaves the
  // status for the caller to record.
  Status StartStreaming(const ContextPtr& ctx, const TaskPtr& task);

  // A deep copy of the task; while a segmented run of this downloader is
  // active its chunks come from the running scheduler. Null for null.
  TaskPtr SnapshotTask(const TaskPtr& task) const;
  // Switches culling at once, also in a running download (within the
  // culler's next tick). Any thread.
  void SetWorkerCullingEnabled(bool on);

  // ---- Substitutions (tests); nothing in the product sets them. ----
  void SetClientFactory(DownloadClientFactory f) { client_factory_ = std::move(f); }
  void SetFileOps(DownloadFileOp sync, DownloadFileOp close) {
    file_sync_ = std::move(sync);
    file_close_ = std::move(close);
  }
  // Drives the retry, refusal and back-off waits and the culler.
  void SetClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }
  // Tick interval and thresholds of the culler of later runs.
  void SetCullerOptions(WorkerCullerOptions o) { culler_options_ = o; }

  // ---- Engine internals (the run frame, the worker loop, the transfers). ----
  std::shared_ptr<network::Client> newDownloadClient(const config::DownloadConfig* cfg,
                                                     const std::string& target) const;
  SchedulerPtr prepareTaskScheduler(const TaskPtr& task);
  ChunkList finalizeTaskScheduler(const TaskPtr& task, const SchedulerPtr& sched,
                                  const std::function<void(ChunkList&)>& adjust = nullptr);
  void clearScheduler(const SchedulerPtr& sched);
  Status syncDownloadFile(DownloadFile* file) const;
  Status closeDownloadFile(DownloadFile* file) const;
  Status syncAndCloseDownloadFile(DownloadFile* file, const std::string& path, bool* closed) const;
  void initializeChunksLocked(DownloadTask& task);
  void saveProgress(const TaskPtr& task) const;
  // Records that this run created the task's file, and saves it at once:
  // a later run (a resume, a reset, a restart of the process) may then
  // reuse the file, which it would otherwise refuse as someone else's.
  void markTargetFileCreated(const TaskPtr& task) const;
  std::shared_ptr<WorkerCuller> currentCuller() const;
  void setDownloadHeaders(network::Request& req, const config::DownloadConfig& cfg) const;
  // The ranged GET of [cursor, end] for a chunk transfer, with the task's
  // headers; also gives the task's own limiter.
  Result<network::Request> newChunkRequest(const ContextPtr& ctx, const TaskPtr& task,
                                           const config::DownloadConfig& cfg, int64_t cursor, int64_t end,
                                           std::shared_ptr<network::SpeedLimiter>* task_limiter) const;

  // One chunk worker of a segmented run (chunk_worker.cpp). `run_ctx` is
  // the run's work context: a worker that finds every byte confirmed ends
  // it (the others then return without error), and a failing worker's
  // cancellation of the run reaches it.
  Status worker(const ContextPtr& run_ctx, const TaskPtr& task, const FilePtr& file, const SchedulerPtr& sched,
                int index, const WriteBufferPtr& buffer, const std::vector<std::string>& target_ips);
  // One attempt over the rest of a chunk the worker holds, with one ranged
  // GET of the whole rest (chunk_transfer.cpp). When ctx ends it writes
  // and counts what it has read, then returns ctx's error.
  Status downloadChunk(const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file, const ChunkPtr& chunk,
                       network::Client& client, const WriteBufferPtr& buffer, int worker);
  // A racing second request on a slow chunk another worker holds
  // (hedge_transfer.cpp).
  Status hedgedDownloadChunk(const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file,
                             const ChunkPtr& chunk, network::Client& client, int worker);

  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  Status runWorkers(const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file, const SchedulerPtr& sched,
                    const ContextPtr& run_ctx);
  Status finishSegmentedRun(const ContextPtr& ctx, const TaskPtr& task, const SchedulerPtr& sched,
                            Status run_result);
  void pauseFinalized(const TaskPtr& task, const SchedulerPtr& sched);

  mutable std::shared_mutex scheduler_mu_;
  SchedulerPtr scheduler_;  // guarded by scheduler_mu_; set while a segmented run is active

  mutable std::mutex culler_mu_;
  std::shared_ptr<WorkerCuller> worker_culler_;  // guarded by culler_mu_; the current or last run's

  DownloadClientFactory client_factory_;
  DownloadFileOp file_sync_;
  DownloadFileOp file_close_;
  std::shared_ptr<Clock> clock_ = RealClock();
  WorkerCullerOptions culler_options_;
  MemoryRelease memory_release_;  // its threads refer to nothing of the Downloader
};

using DownloaderPtr = std::shared_ptr<Downloader>;

// A new downloader with the process-wide limiter; the manager fills in the
// rest before the run.
DownloaderPtr NewDownloader(std::shared_ptr<network::SpeedLimiter> global_limiter);

// SnapshotTask of a downloader; a null downloader falls back to the plain
// SnapshotTask.
TaskPtr SnapshotTask(const Downloader* d, const TaskPtr& task);

}  // namespace qorv::downloader
