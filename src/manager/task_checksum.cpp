// Checksum operations on a task's file: a verification against an expected
// digest and a cancellable digest computation. Each runs on the caller's
// thread, at most one per task at a time, registered so that it can be
// cancelled and so that shutdown and factory reset can cancel and await it.

#include <mutex>
#include <shared_mutex>

#include "base/logger.h"
#include "manager/download_manager.h"

namespace qorv::manager {

namespace {
// Runs an operation's finishing step on every way out of its caller.
class FinishOnExit {
 public:
  explicit FinishOnExit(std::function<void()> finish) : finish_(std::move(finish)) {}
  ~FinishOnExit() { finish_(); }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  std::function<void()> finish_;
};
}  // namespace

Result<DownloadManager::ChecksumOperation> DownloadManager::beginChecksumOperation(
    const std::string& id, bool require_completed) {
  std::unique_lock lock(mu_);
  // Tested under mu_: shutdown collects the registrations under mu_ after
  // it has closed admission, so none registered here can be missed.
  if (admission_.OperationsClosed()) return Fail(managerOperationRejected("校验文件"));
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return Fail(Errorf("任务不存在: {}", id));
  ChecksumOperation op;
  downloader::TaskStatus status;
  {
    std::shared_lock state(it->second->StateMutex());
    status = it->second->Status;
    op.path = it->second->Path;
  }
  if (require_completed && status != downloader::TaskStatus::kCompleted) {
    return Fail(Error::New("任务未完成，无法校验"));
  }
  if (checksum_cancels_.contains(id) || checksum_dones_.contains(id)) {
    return Fail(Errorf("任务正在校验: {}", id));
  }
  // Not derived from the run context: only this operation's own cancel,
  // shutdown and factory reset end it.
  op.ctx = Context::WithCancel(Context::Background());
  auto done = std::make_shared<DoneSignal>();
  checksum_cancels_[id] = [ctx = op.ctx] { ctx->Cancel(); };
  checksum_dones_[id] = done;
  op.finish = [this, id, ctx = op.ctx, done] {
    ctx->Cancel();
    {
      std::unique_lock lock(mu_);
      auto d = checksum_dones_.find(id);
      if (d != checksum_dones_.end() && d->second == done) {
        checksum_dones_.erase(d);
        checksum_cancels_.erase(id);
      }
    }
    // Closed in every case: whoever collected this signal is waiting on it.
    done->Close();
  };
  return op;
}

Result<downloader::ChecksumResult> DownloadManager::VerifyFileChecksum(const std::string& id,
                                                                       std::string_view algorithm,
                                                                       std::string_view expected) {
  auto op = beginChecksumOperation(id, true);
  if (!op) return Fail(op.error());
  FinishOnExit finish(std::move(op->finish));
  // Not cancellable: the context is not handed on, the whole file is read.
  return downloader::VerifyChecksum(op->path, algorithm, expected);
}

Result<std::string> DownloadManager::ComputeFileChecksum(const std::string& id,
                                                         std::string_view algorithm) {
  auto op = beginChecksumOperation(id, false);
  if (!op) return Fail(op.error());
  FinishOnExit finish(std::move(op->finish));
  return downloader::ComputeChecksum(op->ctx, op->path, algorithm);
}

void DownloadManager::CancelComputeChecksum(const std::string& id) {
  std::function<void()> cancel;
  {
    std::unique_lock lock(mu_);
    auto it = checksum_cancels_.find(id);
    if (it == checksum_cancels_.end() || !it->second) return;
    cancel = it->second;
  }
  Logf("[Checksum] 收到取消信号，中止任务 {} 的哈希计算", id);
  // The computation stops before its next block; its own finishing step
  // removes the registration.
  cancel();
}

}  // namespace qorv::manager
