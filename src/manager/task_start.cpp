// Starting HTTP/FTP tasks: a start either queues the task under the
// concurrency limit or registers a new worker generation with its own
// Downloader and starts the worker (task_worker.cpp). Finished workers and
// a raised limit refill the queue, oldest task first.

#include <cerrno>

#include <sys/stat.h>

#include "base/logger.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "manager/download_manager_impl.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

namespace {

// The partial file of a task with chunks must still be a regular file of
// the task's size.
Status checkPartialFile(const TaskPtr& task) {
  std::string path;
  int64_t total = 0;
  const bool has_chunks = task->Read([&](const downloader::DownloadTask& t) {
    path = t.Path;
    total = t.TotalSize;
    return !t.Chunks.empty();
  });
  if (!has_chunks) return Ok();
  struct stat st {};
  // lstat: a link put in place of the partial file is not resumed into.
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Fail(Errorf("本地文件已被删除，无法继续下载，请右键重置任务"));
    return Fail(Wrapf("检查续传文件失败: {}", Error::FromErrno(err, "lstat " + path)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("续传目标不再是普通文件，请右键重置任务"));
  if (total > 0 && st.st_size != total) {
    return Fail(Errorf("本地文件大小已变化（当前 {} 字节，预期 {} 字节），为避免产生空洞或混写，请右键重置任务",
                       static_cast<int64_t>(st.st_size), total));
  }
  return Ok();
}

}  // namespace

// Starts the task's worker, or marks it "queued" when the concurrency
// limit is reached (queued tasks start oldest first as workers end or the
// limit rises). A running task is left alone; a paused task whose worker
// is still winding down is waited for (up to 2 s). Errors: the refusal
// "应用正在退出或重置，无法启动任务", "下载上下文未初始化，请先完成应用启动"
// before SetContext, "task not found", the resume-file checks, and the
// disk-space error (the task is then "failed").
Status DownloadManager::Impl::StartTask(const std::string& id) { return startTask(id, false); }

DownloaderPtr DownloadManager::Impl::buildTaskDownloader(const config::AppSettings& settings) const {
  DownloaderPtr d = downloader::NewDownloader(limiter_);
  d->GlobalLimiter = limiter_;
  d->DefaultUserAgent = settings.DefaultUserAgent;
  d->DefaultTLSFingerprint = config::NormalizeTLSFingerprint(settings.TLSFingerprint);
  downloader::RetryConfig retry;
  retry.MaxRetries = static_cast<int>(settings.RetryStrategy.MaxRetries);
  retry.InitialDelay = std::chrono::milliseconds(settings.RetryStrategy.InitialDelayMs);
  retry.MaxDelay = std::chrono::milliseconds(settings.RetryStrategy.MaxDelayMs);
  d->RetryConfig = retry;
  d->WorkerCullingEnabled.store(settings.DefaultWorkerCulling);
  return d;
}

Status DownloadManager::Impl::startTask(const std::string& id, bool only_if_queued) {
  if (!beginManagerOperation()) return Fail(managerOperationRejected("启动任务"));
  AdmissionGuard admitted(admission());
  std::lock_guard operations(lifecycle_.TaskOperationMutex());
  const ContextPtr run_ctx = lifecycle_.RunContext();
  if (!run_ctx) return Fail(Errorf("下载上下文未初始化，请先完成应用启动"));

  TaskPtr task = tasks_.Find(id);
  if (!task) return Fail(Errorf("task not found"));
  TaskStatus status = task->CurrentStatus();
  if (only_if_queued && status != TaskStatus::kQueued) return Ok();
  if (workers_.Has(id) && status != TaskStatus::kPaused) return Ok();

  // A paused task whose cancelled worker still winds down: its writes must
  // end before a new worker starts on the same file.
  if (DoneSignalPtr done = workers_.Done(id); done && !done->Closed()) {
    if (!done->WaitFor(workers_.StopTimeout())) {
      return Fail(Errorf("旧下载任务仍在停止中，未启动新的写入任务，请稍后重试"));
    }
    task = tasks_.Find(id);
    if (!task) return Fail(Errorf("task not found"));
    status = task->CurrentStatus();
    if (only_if_queued && status != TaskStatus::kQueued) return Ok();
    if (workers_.Has(id)) return Ok();
  }

  if (!queue_.SlotFree(workers_.Count())) {
    task->SetStatus(TaskStatus::kQueued);
    Logf("[StartTask] 已达最大并发数({}), 任务进入队列: ID={}", queue_.Limit(), id);
    task_events_.TaskUpdate(task);
    return Ok();
  }

  if (auto st = checkPartialFile(task); !st) return st;
  Status space = task->Read([](const downloader::DownloadTask& t) { return downloader::EnsureTaskDiskSpace(&t); });
  if (!space) {
    task->SetStatusAndError(TaskStatus::kFailed, space.error().Message());
    Logf("[StartTask] 启动前磁盘空间不足: ID={}, 错误={}", id, space.error());
    if (auto saved = persistence_->SaveAll(); !saved) Logf("[StartTask] 保存空间不足状态失败: {}", saved.error());
    task_events_.TaskUpdate(task);
    return space;
  }

  ContextPtr worker_ctx = Context::WithCancel(run_ctx);
  const config::AppSettings settings = settings_->Get();
  DownloaderPtr dl = buildTaskDownloader(settings);
  WorkerTicket ticket = workers_.Register(id, [worker_ctx] { worker_ctx->Cancel(); }, dl);
  // The callback holds the downloader weakly: the downloader owns it.
  std::weak_ptr<downloader::Downloader> weak_dl = dl;
  const uint64_t generation = ticket.generation;
  dl->OnProgress = [this, weak_dl, generation](const TaskPtr& t) {
    DownloaderPtr owner = weak_dl.lock();
    if (!owner) return;
    if (auto st = saveWorkerProgress(t, owner, generation); !st) {
      Debugf("[DEBUG][Progress] 保存进度失败: {}", st.error());
    }
  };
  task->SetStatus(TaskStatus::kDownloading);

  startDownloadWorker(id, task, worker_ctx, dl, ticket, settings);
  task_events_.TaskUpdate(task);
  return Ok();
}

void DownloadManager::Impl::tryStartQueuedTasks() {
  // Shutdown and factory reset leave queued tasks queued.
  if (lifecycle_.Admission().PersistenceDisabled()) return;
  if (!queue_.SlotFree(workers_.Count())) return;
  for (const std::string& id : queue_.QueuedInOrder(tasks_)) {
    if (!queue_.SlotFree(workers_.Count())) return;
    if (auto st = startTask(id, true); !st) {
      Logf("[StartTask] 排队任务启动失败: ID={}, 错误={}", id, st.error());
    }
  }
}

}  // namespace qorv::manager
