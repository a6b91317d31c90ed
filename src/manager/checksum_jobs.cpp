/*
 * Registers each checksum run under its task id and hands the caller a Job whose destruction ends
 * the registration. Begin() checks and inserts under one lock, so two callers cannot both register
 * the same task. Cancel() only signals the context; the entry stays, and blocks a new run, until
 * the Job is destroyed.
 */
#include "manager/checksum_jobs.h"

namespace qorv::manager {

ChecksumJobs::Job::~Job() {
  // A moved-from Job, or one dropped by a failing Begin(), has no owner and registered nothing.
  if (owner_ == nullptr) return;
  ctx_->Cancel();
  owner_->finish(id_, done_);
}

Result<ChecksumJobs::Job> ChecksumJobs::Begin(const std::string& id, bool require_completed) {
  std::lock_guard lock(mu_);
  if (admission_.OperationsClosed()) return Fail(managerOperationRejected("校验文件"));
  downloader::TaskPtr task = tasks_.Find(id);
  if (!task) return Fail(Errorf("任务不存在: {}", id));
  Job job;
  const downloader::TaskStatus status = task->Read([&](const downloader::DownloadTask& t) {
    job.path_ = t.Path;
    return t.Status;
  });
  if (require_completed && status != downloader::TaskStatus::kCompleted) {
    return Fail(Error::New("任务未完成，无法校验"));
  }
  if (jobs_.contains(id)) return Fail(Errorf("任务正在校验: {}", id));
  // Not derived from the run context: only this operation's own cancel,
  // shutdown and factory reset end it.
  job.ctx_ = Context::WithCancel(Context::Background());
  job.done_ = std::make_shared<DoneSignal>();
  job.id_ = id;
  jobs_[id] = Entry{job.ctx_, job.done_};
  // Set last: if an earlier return destroyed a Job with an owner, finish() would lock mu_ again
  // while Begin() still holds it.
  job.owner_ = this;
  return job;
}

void ChecksumJobs::finish(const std::string& id, const DoneSignalPtr& done) {
  {
    std::lock_guard lock(mu_);
    // Comparing the signal keeps an old Job from erasing an entry that Add() has since put under
    // the same id.
    if (auto it = jobs_.find(id); it != jobs_.end() && it->second.done == done) jobs_.erase(it);
  }
  // Closed in every case: whoever collected this signal is waiting on it.
  done->Close();
}

bool ChecksumJobs::Cancel(const std::string& id) {
  ContextPtr ctx;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second.ctx) return false;
    ctx = it->second.ctx;
  }
  ctx->Cancel();
  return true;
}

std::vector<ContextPtr> ChecksumJobs::Contexts() const {
  std::lock_guard lock(mu_);
  std::vector<ContextPtr> out;
  for (const auto& [id, e] : jobs_) {
    if (e.ctx) out.push_back(e.ctx);
  }
  return out;
}

std::vector<DoneSignalPtr> ChecksumJobs::Dones() const {
  std::lock_guard lock(mu_);
  std::vector<DoneSignalPtr> out;
  for (const auto& [id, e] : jobs_) out.push_back(e.done);
  return out;
}

void ChecksumJobs::Add(const std::string& id, ContextPtr ctx, DoneSignalPtr done) {
  std::lock_guard lock(mu_);
  jobs_[id] = Entry{std::move(ctx), std::move(done)};
}

}  // namespace qorv::manager
