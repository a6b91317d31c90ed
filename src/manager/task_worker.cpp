// The download worker of one HTTP/FTP task run: a fresh probe when the
// task needs one, the disk check, the engine run, and the finish step that
// records the outcome, releases the worker's registration and starts the
// next queued tasks.
//
// Runs on its own thread (one per run, in the worker registry's thread
// set); only the worker whose generation is still registered for the task
// may write to it.

#include <unistd.h>

#include "base/logger.h"
#include "base/quote.h"
#include "downloader/content_encoding.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/probe.h"
#include "manager/download_manager_impl.h"
#include "manager/panic_safe.h"
#include "manager/task_worker_probe.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

void DownloadManager::Impl::startDownloadWorker(const std::string& id, const TaskPtr& task, const ContextPtr& ctx,
                                          const DownloaderPtr& dl, const WorkerTicket& ticket,
                                          const config::AppSettings& settings) {
  // The normal end and a panic both lead to the one finish step.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [this, id, task, ticket, finished](Status outcome) {
    if (finished->exchange(true)) return;
    finishDownloadWorker(id, ticket, task, std::move(outcome));
  };
  workers_.Run(
      workerTaskName(id),
      [this, finish, id, task, ctx, dl, generation = ticket.generation, settings] {
        finish(runDownloadWorker(id, task, ctx, dl, generation, settings));
      },
      [finish](const Error& err) { finish(Fail(err)); });
}

Status DownloadManager::Impl::refreshTaskProbe(const std::string& id, const TaskPtr& task, uint64_t generation,
                                         const config::AppSettings& settings) {
  std::string url;
  config::DownloadConfig cfg;
  const bool resumed = task->Read([&](const downloader::DownloadTask& t) {
    url = t.URL;
    cfg = reprobeCfgLocked(t, settings);
    return !t.Chunks.empty() || t.Downloaded.load() > 0;
  });
  if (resumed) {
    Logf("[StartTask] 断点续传任务，重新探测以获取最新的 FinalURL 和校验信息: {}", LogURL(url));
  } else {
    Logf("[StartTask] 任务开始前重新探测，尝试恢复用户设定的线程数: {}", LogURL(url));
  }
  auto fresh = downloader::ProbeOnly(url, &cfg);
  if (!fresh) {
    Logf("[StartTask] 重新探测失败，将使用当前任务地址尝试下载: {}", fresh.error());
    return Ok();
  }
  bool changed = false;
  std::string path;
  // Under the worker lock: no newer worker can take the task over while
  // the answer is applied.
  const bool current = workers_.WhileCurrent(id, generation, [&] {
    if (!tasks_.Holds(task)) return false;
    task->Update([&](downloader::DownloadTask& t) {
      changed = applyReprobeResultLocked(t, *fresh);
      path = t.Path;
    });
    return true;
  });
  if (!current) return Fail(ErrCanceled);
  // The old bytes belong to another version of the file.
  if (changed) (void)::unlink(path.c_str());
  return Ok();
}

Status DownloadManager::Impl::runDownloadWorker(const std::string& id, const TaskPtr& task, const ContextPtr& ctx,
                                          const DownloaderPtr& dl, uint64_t generation,
                                          const config::AppSettings& settings) {
  const bool refresh =
      task->Read([](const downloader::DownloadTask& t) { return shouldRefreshProbeBeforeStartLocked(t); });
  if (refresh) {
    if (auto st = refreshTaskProbe(id, task, generation, settings); !st) return st;
  }
  if (auto st = task->Read([](const downloader::DownloadTask& t) { return downloader::EnsureTaskDiskSpace(&t); });
      !st) {
    Logf("[StartTask] 下载前磁盘空间不足: ID={}, 错误={}", id, st.error());
    return st;
  }
  std::string url, final_url, path, encoding;
  int64_t total = 0;
  task->Read([&](const downloader::DownloadTask& t) {
    url = t.URL;
    final_url = t.FinalURL;
    path = t.Path;
    encoding = t.ContentEncoding;
    total = t.TotalSize;
  });
  Logf("[StartTask] 开始下载: ID={}, URL={}, FinalURL={}, Path={}", id, LogURL(url), LogURL(final_url), path);
  const std::vector<std::string> codings = downloader::splitContentEncoding(encoding);
  if (downloader::IsForcedCompressedEncoding(encoding)) {
    Debugf("[DEBUG][StartTask] 使用透明解压流式下载模式: ID={}, encoding={}", id, encoding);
    return dl->StartStreaming(ctx, task);
  }
  if (!codings.empty()) return Fail(Errorf("服务端返回暂不支持的 Content-Encoding: {}", encoding));
  if (total > 0) return dl->Start(ctx, task);
  Debugf("[DEBUG][StartTask] 使用流式下载模式: ID={}", id);
  return dl->StartStreaming(ctx, task);
}

Status DownloadManager::Impl::saveWorkerProgress(const TaskPtr& task, const DownloaderPtr& dl, uint64_t generation) {
  if (!task) return Ok();
  // Asked when the batch is written, under the persistence lock: only the
  // task's current worker writes, and it writes its newest state.
  RecordCommitter::Source current = [this, task, dl, generation]() -> TaskPtr {
    TaskPtr snapshot;
    (void)workers_.WhileCurrent(task->ID, generation, [&] {
      if (!tasks_.Holds(task)) return false;
      snapshot = downloader::SnapshotTask(dl.get(), task);
      return true;
    });
    return snapshot;
  };
  const bool running = task->CurrentStatus() == TaskStatus::kDownloading;
  // Progress of a running download waits for its batch; the engine's last
  // call of a run (paused, completed, failed) returns once it is stored.
  if (running) {
    persistence_->OfferProgress(task->ID, std::move(current));
    return Ok();
  }
  std::vector<std::pair<std::string, RecordCommitter::Source>> records;
  records.emplace_back(task->ID, std::move(current));
  return persistence_->CommitRecords(std::move(records));
}

void DownloadManager::Impl::finishDownloadWorker(const std::string& id, const WorkerTicket& ticket,
                                           const TaskPtr& task, Status outcome) {
  bool owner = false;
  bool current = false;
  std::string completed_file;  // announced once the locks are released
  workers_.Release(id, ticket, [&](bool owns) {
    owner = owns;
    current = tasks_.Holds(task);
    if (!owner || !current) return;
    task->Update([&](downloader::DownloadTask& t) {
      if (!outcome) {
        // A paused task was stopped on purpose (pause, delete, reset,
        // shutdown): its cancellation is no failure.
        if (t.Status != TaskStatus::kPaused) {
          Logf("[StartTask] 下载失败: ID={}, 错误={}", id, outcome.error());
          t.ErrorMessage = outcome.error().Message();
          t.Status = TaskStatus::kFailed;
        }
      } else {
        Logf("[StartTask] 下载完成: ID={}", id);
        t.Status = TaskStatus::kCompleted;
        t.ErrorMessage.clear();
        completed_file = t.FileName;
      }
    });
  });
  // Closed after the status is set, so a waiter wakes to the final state.
  if (ticket.done) ticket.done->Close();
  if (!owner) return;
  if (!completed_file.empty()) notifier_.CountCompletion(completed_file);
  if (current) {
    (void)commitTaskRecords({task});
    task_events_.TaskUpdate(task);
  }
  tryStartQueuedTasks();
}

}  // namespace qorv::manager
