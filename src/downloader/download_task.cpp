#include "downloader/download_task.h"

#include <mutex>
#include <shared_mutex>

namespace qorv::downloader {

std::string_view ToString(TaskStatus s) {
  switch (s) {
    case TaskStatus::kPaused:
      return "paused";
    case TaskStatus::kQueued:
      return "queued";
    case TaskStatus::kDownloading:
      return "downloading";
    case TaskStatus::kCompleted:
      return "completed";
    case TaskStatus::kFailed:
      return "failed";
    case TaskStatus::kProbing:
      return "probing";
    case TaskStatus::kMerging:
      return "merging";
  }
  return "paused";
}

bool ParseTaskStatus(std::string_view text, TaskStatus* out) {
  static constexpr TaskStatus kAll[] = {TaskStatus::kPaused,    TaskStatus::kQueued,
                                        TaskStatus::kDownloading, TaskStatus::kCompleted,
                                        TaskStatus::kFailed,    TaskStatus::kProbing,
                                        TaskStatus::kMerging};
  for (TaskStatus s : kAll) {
    if (ToString(s) == text) {
      *out = s;
      return true;
    }
  }
  return false;
}

TaskPtr NewDownloadTask(std::string id, std::string url, std::string path, WallTime created) {
  auto t = std::make_shared<DownloadTask>();
  t->ID = std::move(id);
  t->URL = std::move(url);
  t->Path = std::move(path);
  t->Status = TaskStatus::kPaused;
  t->Config = std::make_unique<config::DownloadConfig>(config::DefaultConfig());
  t->PreferredThreadCount = static_cast<int>(t->Config->ThreadCount);
  t->CreatedTime = created;
  return t;
}

double ProgressPercent(int64_t downloaded, int64_t total) {
  if (total <= 0 || downloaded <= 0) return 0;
  if (downloaded >= total) return 100;
  return static_cast<double>(downloaded) / static_cast<double>(total) * 100;
}

TaskPtr snapshotTaskBaseLocked(const DownloadTask& t) {
  auto c = std::make_shared<DownloadTask>();
  c->ID = t.ID;
  c->URL = t.URL;
  c->Path = t.Path;
  c->FileName = t.FileName;
  c->CategoryID = t.CategoryID;
  c->CategoryName = t.CategoryName;
  c->TotalSize = t.TotalSize;
  c->Status = t.Status;
  c->PreferredThreadCount = t.PreferredThreadCount;
  c->Algorithm = t.Algorithm;
  c->FinalURL = t.FinalURL;
  c->ETag = t.ETag;
  c->LastModified = t.LastModified;
  c->ContentEncoding = t.ContentEncoding;
  c->CreatedTime = t.CreatedTime;
  c->FileMissing = t.FileMissing;
  c->FileCreated = t.FileCreated;
  const int64_t downloaded = t.Downloaded.load();
  c->Downloaded.store(downloaded);
  if (t.Status == TaskStatus::kDownloading) {
    c->Speed = t.Speed;
    c->ETA = t.ETA;
  }
  // An unknown size keeps what the run set (0 while it runs, 100 at the end).
  c->Progress = t.TotalSize > 0 ? ProgressPercent(downloaded, t.TotalSize) : t.Progress;
  c->ErrorMessage = t.ErrorMessage;
  c->ActiveWorkers.store(t.ActiveWorkers.load());
  c->ContinuousFatalCount.store(t.ContinuousFatalCount.load());
  // DownloadConfig is a plain value: the copy owns its own header map.
  if (t.Config) c->Config = std::make_unique<config::DownloadConfig>(*t.Config);
  return c;
}

ChunkList snapshotTaskChunks(const ChunkList& chunks) {
  ChunkList out;
  out.reserve(chunks.size());
  for (const auto& ch : chunks) {
    if (ch) out.push_back(snapshotChunk(*ch));
  }
  return out;
}

TaskPtr SnapshotTask(const TaskPtr& task) {
  if (!task) return nullptr;
  return task->Read([](const DownloadTask& t) {
    TaskPtr copy = snapshotTaskBaseLocked(t);
    copy->Chunks = snapshotTaskChunks(t.Chunks);
    copy->ChunksNull = t.Chunks.empty();
    return copy;
  });
}

TaskStatus DownloadTask::CurrentStatus() const {
  std::shared_lock lock(state_mu_);
  return Status;
}

void DownloadTask::SetStatus(TaskStatus status) {
  std::unique_lock lock(state_mu_);
  Status = status;
}

void DownloadTask::SetStatusAndError(TaskStatus status, std::string message) {
  std::unique_lock lock(state_mu_);
  Status = status;
  ErrorMessage = std::move(message);
}

void DownloadTask::ClearError() {
  std::unique_lock lock(state_mu_);
  ErrorMessage.clear();
}

std::string DownloadTask::CurrentPath() const {
  std::shared_lock lock(state_mu_);
  return Path;
}

int64_t DownloadTask::CurrentTotalSize() const {
  std::shared_lock lock(state_mu_);
  return TotalSize;
}

std::string DownloadTask::RequestURL() const {
  std::shared_lock lock(state_mu_);
  return FinalURL.empty() ? URL : FinalURL;
}

std::shared_ptr<network::SpeedLimiter> DownloadTask::CurrentTaskLimiter() const {
  std::shared_lock lock(state_mu_);
  return TaskLimiter;
}

void DownloadTask::SetTaskLimiter(std::shared_ptr<network::SpeedLimiter> limiter) {
  std::unique_lock lock(state_mu_);
  TaskLimiter = std::move(limiter);
}

}  // namespace qorv::downloader
