#include "downloader/downloader.h"

#include <cerrno>

#include "base/logger.h"
#include "downloader/disk_space.h"
#include "downloader/probe_headers.h"
#include "downloader/resume.h"
#include "network/client_factory.h"

namespace qorv::downloader {

namespace {
// Sent when neither the task nor the settings name a user agent.
constexpr std::string_view kFallbackUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
}  // namespace

Downloader::Downloader(std::shared_ptr<network::SpeedLimiter> global_limiter)
    : GlobalLimiter(std::move(global_limiter)) {}

DownloaderPtr NewDownloader(std::shared_ptr<network::SpeedLimiter> global_limiter) {
  return std::make_shared<Downloader>(std::move(global_limiter));
}

TaskPtr Downloader::SnapshotTask(const TaskPtr& task) const {
  if (!task) return nullptr;
  std::shared_lock sched_lock(scheduler_mu_);
  return task->Read([&](const DownloadTask& t) {
    TaskPtr copy = snapshotTaskBaseLocked(t);
    copy->Chunks = scheduler_ ? scheduler_->GetAllChunks() : snapshotTaskChunks(t.Chunks);
    copy->ChunksNull = copy->Chunks.empty();
    return copy;
  });
}

TaskPtr SnapshotTask(const Downloader* d, const TaskPtr& task) {
  if (!d) return SnapshotTask(task);
  return d->SnapshotTask(task);
}

void Downloader::SetWorkerCullingEnabled(bool on) {
  WorkerCullingEnabled.store(on);
  if (auto culler = currentCuller()) culler->SetEnabled(on);
}

std::shared_ptr<WorkerCuller> Downloader::currentCuller() const {
  std::lock_guard lock(culler_mu_);
  return worker_culler_;
}

std::shared_ptr<network::Client> Downloader::newDownloadClient(const config::DownloadConfig* cfg,
                                                               const std::string& target) const {
  config::DownloadConfig effective = cfg ? *cfg : config::DefaultConfig();
  if (cfg && !DefaultTLSFingerprint.empty()) {
    effective.TLSFingerprint = config::NormalizeTLSFingerprint(DefaultTLSFingerprint);
  }
  if (client_factory_) return client_factory_(effective, target);
  return network::NewClientWithOverrideIP(effective, target);
}

SchedulerPtr Downloader::prepareTaskScheduler(const TaskPtr& task) {
  std::unique_lock sched_lock(scheduler_mu_);
  ChunkList kept = task->Update([this](DownloadTask& t) {
    if (!t.Chunks.empty()) {
      prepareForResumeLocked(t);
    } else {
      initializeChunksLocked(t);
    }
    ChunkList live;
    live.reserve(t.Chunks.size());
    for (const auto& c : t.Chunks)
      if (c) live.push_back(c);
    return live;
  });
  scheduler_ = NewChunkScheduler(std::move(kept));
  return scheduler_;
}

ChunkList Downloader::finalizeTaskScheduler(const TaskPtr& task, const SchedulerPtr& sched,
                                            const std::function<void(ChunkList&)>& adjust) {
  std::unique_lock sched_lock(scheduler_mu_);
  ChunkList list = task->Update([&](DownloadTask& t) {
    ChunkList chunks = sched ? sched->GetAllChunks() : snapshotTaskChunks(t.Chunks);
    if (adjust) adjust(chunks);
    t.Chunks = chunks;
    t.ChunksNull = false;
    return chunks;
  });
  if (sched && scheduler_ == sched) scheduler_.reset();
  return list;
}

void Downloader::clearScheduler(const SchedulerPtr& sched) {
  std::unique_lock lock(scheduler_mu_);
  if (sched && scheduler_ == sched) scheduler_.reset();
}

Status Downloader::syncDownloadFile(DownloadFile* file) const {
  if (!file) return Fail(Error::FromErrno(EINVAL, "sync"));
  if (file_sync_) return file_sync_(*file);
  return file->Sync();
}

Status Downloader::closeDownloadFile(DownloadFile* file) const {
  if (!file) return Fail(Error::FromErrno(EINVAL, "close"));
  if (file_close_) return file_close_(*file);
  return file->Close();
}

Status Downloader::syncAndCloseDownloadFile(DownloadFile* file, const std::string& path, bool* closed) const {
  std::vector<Error> failures;
  if (Status st = syncDownloadFile(file); !st) {
    failures.push_back(Wrapf("同步文件失败: {}", NormalizeDiskSpaceError(path, st.error())));
  }
  if (Status st = closeDownloadFile(file); !st) {
    failures.push_back(Wrapf("关闭文件失败: {}", NormalizeDiskSpaceError(path, st.error())));
  } else if (closed) {
    *closed = true;
  }
  if (failures.empty()) return Ok();
  if (failures.size() == 1) return Fail(failures.front());
  return Fail(Error::Join(std::move(failures)));
}

void Downloader::setDownloadHeaders(network::Request& req, const config::DownloadConfig& cfg) const {
  // Download requests differ from probes only in the user agent's
  // fall-backs; the user's own headers still override it.
  config::DownloadConfig effective = cfg;
  if (!cfg.NoUserAgent && effective.UserAgent.empty()) {
    effective.UserAgent = DefaultUserAgent.empty() ? std::string(kFallbackUserAgent) : DefaultUserAgent;
  }
  setProbeRequestHeaders(req, effective);
}

void Downloader::saveProgress(const TaskPtr& task) const {
  if (OnProgress) OnProgress(task);
}

void Downloader::markTargetFileCreated(const TaskPtr& task) const {
  task->Update([](DownloadTask& t) { t.FileCreated = true; });
  saveProgress(task);
}

}  // namespace qorv::downloader
