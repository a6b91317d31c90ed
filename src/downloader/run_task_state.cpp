#include "downloader/run_task_state.h"

#include <algorithm>
#include <memory>

namespace qorv::downloader {

Status ensureDownloadTaskConfig(const TaskPtr& task) {
  if (!task) return Fail(Error::New("下载任务为空"));
  task->Update([](DownloadTask& t) {
    if (!t.Config) t.Config = std::make_unique<config::DownloadConfig>(config::DefaultConfig());
    int64_t n = std::clamp<int64_t>(t.Config->ThreadCount, 0, config::kMaxThreadCount);
    t.Config->ThreadCount = n == 0 ? 1 : n;
  });
  return Ok();
}

config::DownloadConfig taskConfigSnapshot(const TaskPtr& task) {
  if (!task) return config::DefaultConfig();
  return task->Read([](const DownloadTask& t) {
    // A plain value: the header map is copied too.
    return t.Config ? *t.Config : config::DefaultConfig();
  });
}

void setTaskStatusAndError(const TaskPtr& task, TaskStatus status, std::string message) {
  if (!task) return;
  task->SetStatusAndError(status, std::move(message));
}

void failFinalizedTask(const TaskPtr& task, const std::string& message) {
  if (!task) return;
  task->Update([&](DownloadTask& t) {
    for (const auto& c : t.Chunks) {
      if (!c) continue;
      c->StoreCurrent(c->Start);
      c->StoreDownloadedBytes(0);
      c->Status = ChunkStatus::kPending;
      c->TotalBytes = c->End() - c->Start + 1;
      c->Splittable = false;
      c->ClearResetRequired();
    }
    t.Downloaded.store(0);
    t.Progress = 0;
    t.Status = TaskStatus::kFailed;
    t.ErrorMessage = message;
  });
}

void completeFinalizedTask(const TaskPtr& task) {
  if (!task) return;
  task->Update([](DownloadTask& t) {
    t.Downloaded.store(t.TotalSize);
    t.Progress = 100;
    t.Status = TaskStatus::kCompleted;
    t.ErrorMessage.clear();
  });
}

}  // namespace qorv::downloader
