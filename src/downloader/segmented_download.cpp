// The segmented run of a task of known size: chunk plan, file preparation,
// the chunk workers under one run context, and the final status.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "base/panic_safe.h"
#include "downloader/cache_pool.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/memory_release.h"
#include "downloader/preallocate.h"
#include "downloader/resume.h"
#include "downloader/retry_errors.h"
#include "downloader/chunk_transfer_range.h"
#include "downloader/run_task_state.h"

namespace qorv::downloader {

namespace {
constexpr int64_t kMiB = 1024 * 1024;

// Whether a failed open says the process or the system is out of
// descriptors (EMFILE, ENFILE): a shortage that passes as connections close.
bool descriptorsShort(const Error& err) { return err.Has(ErrorCode::kDescriptorsExhausted); }

// Runs `open` again while it fails for want of descriptors, as a dial waits
// for one, until it passes, fails otherwise, or the run ends.
template <class Open>
auto whileDescriptorsShort(const ContextPtr& ctx, Open open) {
  constexpr auto kPause = std::chrono::milliseconds(20);
  for (;;) {
    auto r = open();
    if (r || !descriptorsShort(r.error()) || ctx->WaitFor(kPause)) return r;
  }
}

// The first error any worker returned; the first one also cancels the run
// so the others stop at their next check.
class WorkerGroupResult {
 public:
  explicit WorkerGroupResult(ContextPtr run_ctx) : run_ctx_(std::move(run_ctx)) {}
  void Report(const Status& st) {
    if (st) return;
    {
      std::lock_guard lock(mu_);
      if (first_) return;
      first_ = st.error();
    }
    run_ctx_->CancelWithCause(st.error());
  }
  // Ok when no worker reported an error, else the first one.
  Status Outcome() const {
    std::lock_guard lock(mu_);
    if (first_) return Fail(first_);
    return Ok();
  }

 private:
  const ContextPtr run_ctx_;
  mutable std::mutex mu_;
  Error first_;  // guarded by mu_
};

// The threads of one run: its chunk workers and its culler, all joined on
// every way out of runWorkers. Join waits for the workers first and only
// then cancels the run context, which ends the culler's loop; on any other
// way out the run context is cancelled first, so that every thread ends at
// its next check.
class RunThreads {
 public:
  explicit RunThreads(ContextPtr run_ctx) : run_ctx_(std::move(run_ctx)) {}
  ~RunThreads() {
    run_ctx_->Cancel();
    Join();
  }
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;

  void AddWorker(std::function<void()> body) { workers_.emplace_back(std::move(body)); }
  void StartCuller(std::string name, const std::shared_ptr<WorkerCuller>& culler) {
    culler_ = std::thread([name = std::move(name), culler, run_ctx = run_ctx_] {
      (void)RunSafe(name, [&] { culler->Run(run_ctx); });
    });
  }
  void Join() {
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    run_ctx_->Cancel();
    if (culler_.joinable()) culler_.join();
  }

 private:
  const ContextPtr run_ctx_;
  std::vector<std::thread> workers_;
  std::thread culler_;
};

// A worker's buffer could not be closed: its content is dropped and the
// close retried, and both failures reach the run's result.
Status closeWorkerBuffer(const WriteBufferPtr& buffer, const std::string& path) {
  Status st = buffer->Close();
  if (st) return Ok();
  std::vector<Error> failures{st.error()};
  buffer->Discard();
  if (Status again = buffer->Close(); !again) failures.push_back(again.error());
  Error joined = failures.size() == 1 ? failures.front() : Error::Join(std::move(failures));
  return Fail(Wrapf("关闭写缓存失败: {}", NormalizeDiskSpaceError(path, joined)));
}
}  // namespace

void Downloader::initializeChunksLocked(DownloadTask& task) {
  if (!task.Config) task.Config = std::make_unique<config::DownloadConfig>(config::DefaultConfig());
  int64_t threads = std::clamp<int64_t>(task.Config->ThreadCount, 0, config::kMaxThreadCount);
  if (threads == 0) threads = 1;
  const int64_t total = task.TotalSize;
  if (total <= 0) {
    threads = 1;
  } else if (total < threads) {
    threads = total;
  }
  if (threads <= 0) threads = 1;
  task.Config->ThreadCount = threads;

  ChunkList plan;
  if (task.Config->SmartChunking && threads > 1) {
    plan.push_back(std::make_shared<Chunk>(0, 0, total - 1));
  } else {
    const int64_t size = total / threads;
    for (int64_t i = 0; i < threads; ++i) {
      const int64_t start = i * size;
      const int64_t end = i == threads - 1 ? total - 1 : start + size - 1;
      plan.push_back(std::make_shared<Chunk>(static_cast<int>(i), start, end));
    }
  }
  task.Chunks = std::move(plan);
  task.ChunksNull = false;
}

void Downloader::pauseFinalized(const TaskPtr& task, const SchedulerPtr& sched) {
  finalizeTaskScheduler(task, sched, [&](ChunkList&) {
    // Both locks are held here: the status goes with the final chunk list.
    task->Status = TaskStatus::kPaused;
  });
  saveProgress(task);
  memory_release_.AfterPause(task->ID);
}

Status Downloader::Start(const ContextPtr& ctx, const TaskPtr& task) {
  if (Status st = ensureDownloadTaskConfig(task); !st) return st;
  const bool has_chunks = task->Update([](DownloadTask& t) {
    t.ErrorMessage.clear();
    return !t.Chunks.empty();
  });
  if (has_chunks) {
    if (Status st = validateResumeFile(task); !st) return st;
  }
  const std::string path = task->Path;  // fixed for the task's life
  const int64_t total_size = task->CurrentTotalSize();
  const FileClaim claim = targetFileClaim(task);
  // Many tasks starting together can find every descriptor in use by
  // their connections for a moment; that fails no task.
  if (Status st = whileDescriptorsShort(ctx, [&] { return PreAllocate(path, total_size, claim, task->ID); }); !st) {
    return Fail(Wrapf("预分配文件失败: {}", NormalizeDiskSpaceError(path, st.error())));
  }
  if (claim == FileClaim::kNew) markTargetFileCreated(task);
  auto opened = whileDescriptorsShort(ctx, [&] { return DownloadFile::Open(path); });
  if (!opened) return Fail(Wrapf("打开文件失败: {}", NormalizeDiskSpaceError(path, opened.error())));
  FilePtr file = *opened;
  // Every way out from here closes the file unless the final close
  // succeeded (the file's destructor also closes it).
  struct FileGuard {
    const Downloader* d;
    FilePtr file;
    bool closed = false;
    ~FileGuard() {
      if (!closed && !file->IsClosed()) (void)d->closeDownloadFile(file.get());
    }
  } file_guard{this, file};

  config::DownloadConfig cfg = taskConfigSnapshot(task);
  if (cfg.SpeedLimit > 0) {
    auto limiter = network::NewSpeedLimiter(cfg.SpeedLimit);
    task->SetTaskLimiter(limiter);
    Debugf("[DEBUG][Start] 任务 {} 单任务限速: {} bytes/s", task->ID, cfg.SpeedLimit);
  }

  SchedulerPtr sched = prepareTaskScheduler(task);
  struct SchedulerGuard {
    Downloader* d;
    SchedulerPtr sched;
    ~SchedulerGuard() { d->clearScheduler(sched); }
  } sched_guard{this, sched};

  ContextPtr run_ctx = Context::WithCancel(ctx);
  Status run_result = runWorkers(ctx, task, file, sched, run_ctx);

  if (int reset = sched->ResetRequiredChunks(); reset > 0) {
    Logf("[Critical] 任务 {} 有 {} 个分块因并发写入确认失败而整块回退", task->ID, reset);
    rebuildTaskDownloaded(task, sched->GetAllChunks());
    if (run_result) run_result = Fail(ErrChunkWriteUnconfirmed);
  }
  // A run ended because every byte was confirmed leaves the chunks whose
  // holders were cancelled "downloading".
  if (run_result && sched->AllBytesConfirmed()) sched->CompleteConfirmedChunks();

  bool closed = false;
  if (Status st = syncAndCloseDownloadFile(file.get(), path, &closed); !st) {
    file_guard.closed = closed;
    finalizeTaskScheduler(task, sched);
    Error joined = run_result ? st.error() : Error::Join({run_result.error(), st.error()});
    failFinalizedTask(task, joined.Message());
    saveProgress(task);
    return Fail(joined);
  }
  file_guard.closed = true;
  return finishSegmentedRun(ctx, task, sched, std::move(run_result));
}

Status Downloader::runWorkers(const ContextPtr& ctx, const TaskPtr& task, const FilePtr& file,
                              const SchedulerPtr& sched, const ContextPtr& run_ctx) {
  config::DownloadConfig cfg = taskConfigSnapshot(task);
  const int threads = static_cast<int>(std::clamp<int64_t>(cfg.ThreadCount, 0, config::kMaxThreadCount));
  const int workers = std::max(threads, 1);
  const std::vector<std::string> targets = range::parseTargetIPs(cfg.TargetIP, cfg.NetworkProtocol);

  CachePoolPtr pool = GetGlobalCachePool();
  int64_t desired = 0;
  if (pool) {
    auto stats = pool->GetStats();
    Debugf("[DEBUG][Start] 任务 {}: 全局缓存池状态 {} MB / {} MB", task->ID, stats.used_mb, stats.total_mb);
    desired = desiredWriteCachePerWorker(stats.total_mb, workers);
    Debugf("[DEBUG][Start] 任务 {}: 每个 worker 期望缓存 {} MB", task->ID, desired / kMiB);
  }

  WorkerGroupResult group(run_ctx);
  RunThreads run_threads(run_ctx);
  // What the workers and their attempts run under: the first worker that
  // sees every byte confirmed ends it, which cancels the attempts still
  // waiting (a stalled holder, a hedge, a steal's victim) without failing
  // the run.
  ContextPtr work_ctx = Context::WithCancel(run_ctx);
  if (threads > 1) {
    auto culler = std::make_shared<WorkerCuller>(culler_options_, clock_);
    culler->SetEnabled(WorkerCullingEnabled.load());
    {
      std::lock_guard lock(culler_mu_);
      worker_culler_ = culler;
    }
    // Re-read after publishing, so a switch that raced the publication wins.
    culler->SetEnabled(WorkerCullingEnabled.load());
    run_threads.StartCuller(fmt::format("worker culler task={}", task->ID), culler);
  }

  for (int i = 0; i < workers; ++i) {
    WriteBufferPtr buffer;
    if (pool && !cfg.HedgedRequestEnabled) buffer = pool->AcquireBuffer(task->ID, i, file, desired);
    if (buffer) {
      Debugf("[DEBUG][Start] 任务 {} worker {}: 使用缓存 {} MB", task->ID, i, buffer->CacheCap() / kMiB);
    } else {
      Debugf("[DEBUG][Start] 任务 {} worker {}: 使用直接写入模式", task->ID, i);
    }
    run_threads.AddWorker([this, &group, work_ctx, task, file, sched, i, buffer, &targets] {
      Status st = worker(work_ctx, task, file, sched, i, buffer, targets);
      if (buffer) {
        if (Status closed = closeWorkerBuffer(buffer, task->Path); !closed) {
          st = st ? closed : Fail(Error::Join({st.error(), closed.error()}));
        }
      }
      group.Report(st);
    });
  }
  run_threads.Join();
  return group.Outcome();
}

Status Downloader::finishSegmentedRun(const ContextPtr& ctx, const TaskPtr& task, const SchedulerPtr& sched,
                                      Status run_result) {
  if (!run_result) {
    if (ctx->Done()) {
      pauseFinalized(task, sched);
      return Fail(ctx->Err());
    }
    Error err = NormalizeDiskSpaceError(task->Path, run_result.error());
    const bool disk_full = IsDiskSpaceError(err);
    finalizeTaskScheduler(task, sched, [&](ChunkList& list) {
      if (disk_full) {
        // Claimed but unconfirmed bytes are not on disk: resume after the
        // confirmed ones.
        for (const auto& c : list) {
          if (c->Status == ChunkStatus::kCompleted) continue;
          const int64_t confirmed = c->DownloadedBytes();
          int64_t cursor = c->Start;
          if (confirmed <= std::numeric_limits<int64_t>::max() - c->Start) {
            cursor = std::min(c->Start + confirmed, c->End() + 1);
          }
          c->StoreCurrent(cursor);
        }
      }
      task->Status = TaskStatus::kFailed;
      task->ErrorMessage = err.Message();
    });
    saveProgress(task);
    return Fail(err);
  }
  if (ctx->Done()) {
    pauseFinalized(task, sched);
    return Fail(ctx->Err());
  }

  const bool all_completed = sched->IsAllCompleted();
  ChunkList list = finalizeTaskScheduler(task, sched);
  if (all_completed) {
    for (const auto& c : list) {
      const int64_t expected = c->End() - c->Start + 1;
      if (c->Status == ChunkStatus::kCompleted && c->DownloadedBytes() != expected) {
        Logf("[Critical] 分块 {} 标记完成但确认字节数异常: DownloadedBytes={}, Expected={}", c->ID,
             c->DownloadedBytes(), expected);
        Error err = Errorf("分块 {} 下载不完整", c->ID);
        failFinalizedTask(task, err.Message());
        saveProgress(task);
        return Fail(err);
      }
    }
    if (Status cov = validateChunkCoverage(list, task->CurrentTotalSize()); !cov) {
      Logf("[Critical] 任务 {} 分块覆盖不完整: {}", task->ID, cov.error());
      Error err = Wrapf("文件分块数据丢失，请尝试重新下载: {}", cov.error());
      failFinalizedTask(task, err.Message());
      saveProgress(task);
      return Fail(err);
    }
    completeFinalizedTask(task);
    saveProgress(task);
    memory_release_.AfterCompletion(task->ID);
    return Ok();
  }

  Logf("[Critical] 任务 {} 未全部完成 (Worker 全部退出但仍有 Pending/Failed 分块)", task->ID);
  std::string text = "下载未完成: 所有下载线程均已退出，部分分块下载失败";
  Error err;
  if (Status space = EnsureTaskDiskSpace(task); !space) {
    err = space.error();
  } else {
    err = Error::New(text);
  }
  setTaskStatusAndError(task, TaskStatus::kFailed, err.Message());
  saveProgress(task);
  return Fail(err);
}

}  // namespace qorv::downloader
