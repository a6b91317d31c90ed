// The loop of one chunk worker of a segmented run: finding work (pending
// chunk, stolen range, hedge target), the attempt under the retry policy,
// the worker's target IP and client, and the error policy after an attempt.

#include <chrono>
#include <random>

#include "base/logger.h"
#include "base/panic_safe.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/retry_errors.h"
#include "downloader/run_task_state.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {

namespace {
// Pause before a worker takes work again after a chunk or a hedge failed.
constexpr std::chrono::seconds kFailureBackoff{3};
// Pause after a refusal while other workers still transfer: the server is
// limiting connections, so this one steps aside.
constexpr std::chrono::seconds kRefusalBackoff{30};
// Refusals in a row, with nobody transferring, that end the run.
constexpr int kMaxContinuousRefusals = 10;

bool isRunEndingRangeFailure(const Error& err) {
  return err.Has(ErrorCode::kRemoteFileChanged) || err.Has(ErrorCode::kWriteUnconfirmed) ||
         err.Has(ErrorCode::kBadRangeResponse);
}

bool isCancellationError(const Error& err) {
  return err.Has(ErrorCode::kCanceled) || err.Has(ErrorCode::kDeadlineExceeded);
}

// The worker's own state: its target, its client and its retry settings.
// Lives on the worker's thread only.
class ChunkWorker {
 public:
  ChunkWorker(Downloader& d, const TaskPtr& task, const SchedulerPtr& sched, int index,
              const std::vector<std::string>& targets)
      : d_(d), task_(task), sched_(sched), index_(index), targets_(targets), cfg_(taskConfigSnapshot(task)) {
    retry_ = d.RetryConfig ? *d.RetryConfig : DefaultRetryConfig();
    retry_.OnRetry = [this](const Error& err) { rotateIP(err); };
  }

  Status Run(const ContextPtr& run_ctx, const FilePtr& file, const WriteBufferPtr& buffer);

 private:
  // The worker's result once `work_ctx` has ended: none when the run was
  // finished, else the context's error.
  static Status stopped(const ContextPtr& work_ctx);
  // Ends the work context when every byte of the run is confirmed.
  void finishIfAllConfirmed(const ContextPtr& work_ctx);
  void initIP();
  void rotateIP(const Error& err);
  // Sleeps on the run context; false when the run ended first.
  bool backoff(const ContextPtr& run_ctx, Duration d) { return d_.clock()->Sleep(run_ctx, d); }
  ContextPtr newAttempt(const ContextPtr& run_ctx);
  Status runHedge(const ContextPtr& run_ctx, const FilePtr& file, const ChunkPtr& chunk, bool* keep_going);
  Status runOwn(const ContextPtr& run_ctx, const FilePtr& file, const ChunkPtr& chunk, const WriteBufferPtr& buffer,
                bool* keep_going);
  double perWorkerSpeed() const;

  Downloader& d_;
  const TaskPtr task_;
  const SchedulerPtr sched_;
  const int index_;
  const std::vector<std::string>& targets_;
  const config::DownloadConfig cfg_;
  downloader::RetryConfig retry_;
  std::shared_ptr<network::Client> client_;
  std::string target_;
  size_t target_index_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
};

void ChunkWorker::initIP() {
  if (!targets_.empty()) {
    target_index_ = static_cast<size_t>(index_) % targets_.size();
    target_ = targets_[target_index_];
    Debugf("[DEBUG][Worker {}] 初始化 IP: {}", index_, target_);
  }
  client_ = d_.newDownloadClient(&cfg_, target_);
}

void ChunkWorker::rotateIP(const Error& err) {
  if (!targets_.empty()) {
    target_index_ = (target_index_ + 1) % targets_.size();
    target_ = targets_[target_index_];
    Debugf("[DEBUG][Worker {}] 网络错误重试: {} -> 切换到备选 IP: {}", index_, err, target_);
  } else if (auto known = sched_->GetSuccessfulIPs(); !known.empty()) {
    std::uniform_int_distribution<size_t> pick(0, known.size() - 1);
    const std::string& ip = known[pick(rng_)];
    if (ip != target_) {
      target_ = ip;
      Debugf("[DEBUG][Worker {}] 网络错误重试: {} -> 切换到已知可用 IP: {}", index_, err, target_);
    }
  } else if (!target_.empty()) {
    Debugf("[DEBUG][Worker {}] IP {} 失效且无其他可用 IP，回退到自动解析", index_, target_);
    target_.clear();
  } else {
    Debugf("[DEBUG][Worker {}] 重新创建 Client (刷新 DNS/连接)", index_);
  }
  client_ = d_.newDownloadClient(&cfg_, target_);
}

double ChunkWorker::perWorkerSpeed() const {
  if (cfg_.ThreadCount <= 0) return 0;
  return task_->Read([](const DownloadTask& t) { return t.Speed; }) / static_cast<double>(cfg_.ThreadCount);
}

ContextPtr ChunkWorker::newAttempt(const ContextPtr& run_ctx) {
  ContextPtr attempt = Context::WithCancel(run_ctx);
  if (auto culler = d_.currentCuller()) culler->Register(index_, attempt);
  return attempt;
}

Status ChunkWorker::stopped(const ContextPtr& work_ctx) {
  if (work_ctx->Cause().Is(ErrAllBytesConfirmed)) return Ok();
  return Fail(work_ctx->Err());
}

void ChunkWorker::finishIfAllConfirmed(const ContextPtr& work_ctx) {
  if (work_ctx->Done() || !sched_->AllBytesConfirmed()) return;
  Debugf("[DEBUG][Worker {}] 任务 {} 的字节已全部确认，取消其余请求", index_, task_->ID);
  work_ctx->CancelWithCause(ErrAllBytesConfirmed);
}

Status ChunkWorker::Run(const ContextPtr& run_ctx, const FilePtr& file, const WriteBufferPtr& buffer) {
  initIP();
  while (true) {
    if (run_ctx->Done()) return stopped(run_ctx);
    bool keep_going = false;
    if (ChunkPtr chunk = sched_->GetPendingChunk(index_)) {
      if (Status st = runOwn(run_ctx, file, chunk, buffer, &keep_going); !st) return st;
    } else if (ChunkPtr stolen = sched_->StealWork(index_, perWorkerSpeed(), cfg_.SmartChunking)) {
      if (Status st = runOwn(run_ctx, file, stolen, buffer, &keep_going); !st) return st;
    } else if (ChunkPtr hedge = cfg_.HedgedRequestEnabled ? sched_->FindHedgeTarget(index_) : nullptr) {
      if (Status st = runHedge(run_ctx, file, hedge, &keep_going); !st) return st;
    } else {
      finishIfAllConfirmed(run_ctx);
      return Ok();  // no work left for this worker
    }
    finishIfAllConfirmed(run_ctx);
    if (!keep_going) return stopped(run_ctx);
  }
}

Status ChunkWorker::runHedge(const ContextPtr& run_ctx, const FilePtr& file, const ChunkPtr& chunk,
                             bool* keep_going) {
  Debugf("[DEBUG][Worker {}] 对冲请求: 分块 {} [{}-{}]", index_, chunk->ID, chunk->Current(), chunk->End());
  ContextPtr attempt = newAttempt(run_ctx);
  Status st = withRetry(
      attempt, retry_,
      [&] { return d_.hedgedDownloadChunk(attempt, task_, file, chunk, *client_, index_); }, d_.clock());
  const bool culled = attempt->Done() && !run_ctx->Done();
  attempt->Cancel();
  sched_->ClearHedged(chunk->ID);
  *keep_going = true;
  if (st || run_ctx->Done()) {
    *keep_going = !run_ctx->Done();
    return Ok();
  }
  const Error& err = st.error();
  if (isRunEndingRangeFailure(err)) {
    sched_->MarkFailed(chunk->ID);
    return st;
  }
  if (culled || isCancellationError(err)) {
    rotateIP(err);
    return Ok();
  }
  Debugf("[DEBUG][Worker {}] 对冲请求失败: {}。切换 IP 准备下一次任务...", index_, err);
  initIP();
  *keep_going = backoff(run_ctx, kFailureBackoff);
  return Ok();
}

Status ChunkWorker::runOwn(const ContextPtr& run_ctx, const FilePtr& file, const ChunkPtr& chunk,
                           const WriteBufferPtr& buffer, bool* keep_going) {
  *keep_going = true;
  if (chunk->DownloadedBytes() >= chunk->End() - chunk->Start + 1 || chunk->End() < chunk->Current()) {
    sched_->MarkCompleted(chunk->ID);
    return Ok();
  }
  WriteBufferPtr use_buffer = buffer;
  if (buffer && chunk->isHedged()) {
    if (Status st = buffer->Flush(); !st) {
      Debugf("[DEBUG][Worker {}] 对冲前 flush writeCache 失败: {}", index_, st.error());
      return Fail(NormalizeDiskSpaceError(task_->Path, st.error()));
    }
    use_buffer = nullptr;
  }
  ContextPtr attempt = newAttempt(run_ctx);
  Status st = withRetry(
      attempt, retry_,
      [&] { return d_.downloadChunk(attempt, task_, file, chunk, *client_, use_buffer, index_); }, d_.clock());
  const bool culled = attempt->Done() && !run_ctx->Done();
  attempt->Cancel();

  if (st) {
    if (chunk->End() < chunk->Current()) {
      sched_->MarkCompleted(chunk->ID);
    } else {
      sched_->MarkFailed(chunk->ID);
      Debugf("[DEBUG][Worker {}] 分块 {} 未完成 (Current={}, End={})，重新放入队列", index_, chunk->ID,
             chunk->Current(), chunk->End());
    }
    return Ok();
  }
  const Error& err = st.error();
  if (run_ctx->Done()) {
    *keep_going = false;
    return Ok();
  }
  if (err.Has(ErrorCode::kWriteUnconfirmed)) {
    sched_->MarkFailed(chunk->ID);
    return st;
  }
  if (IsDiskSpaceError(err)) return Fail(NormalizeDiskSpaceError(task_->Path, err));
  if (err.Has(ErrorCode::kRemoteFileChanged) || err.Has(ErrorCode::kBadRangeResponse)) {
    sched_->MarkFailed(chunk->ID);
    return st;
  }
  if (culled || isCancellationError(err)) {
    sched_->MarkFailed(chunk->ID);
    rotateIP(err);
    return Ok();
  }
  if (const auto* status = err.As<network::HTTPStatusError>(); status && status->StatusCode >= 400) {
    const int32_t count = task_->ContinuousFatalCount.fetch_add(1) + 1;
    const int32_t active = task_->ActiveWorkers.load();
    Logf("[Worker {}] 分块 {} 遭遇拒绝/限流错误: {}, 当前 ActiveWorkers: {}, FatalCount: {}", index_, chunk->ID,
         err, active, count);
    if (active > 0) {
      sched_->MarkFailed(chunk->ID);
      Debugf("[DEBUG][Worker {}] 避让: 因为其他 Worker 正在下载，当前 Worker 休眠 30 秒后重试", index_);
      initIP();
      *keep_going = backoff(run_ctx, kRefusalBackoff);
      return Ok();
    }
    if (count >= kMaxContinuousRefusals) {
      sched_->MarkFailed(chunk->ID);
      Logf("[Worker {}] 连续遭到服务器拒绝达到 {} 次，任务被强制中止", index_, count);
      return Fail(Wrapf(
          "下载被服务器连续拒绝，如果链接已失效请更新，若支持断点续传可尝试调小线程数（错误信息：{}）", err));
    }
  }
  sched_->MarkFailed(chunk->ID);
  Logf("[Worker {}] 分块 {} 重试多次后彻底失败: {}。休眠 3 秒后重新尝试领取任务...", index_, chunk->ID, err);
  initIP();
  *keep_going = backoff(run_ctx, kFailureBackoff);
  return Ok();
}

}  // namespace

Status Downloader::worker(const ContextPtr& run_ctx, const TaskPtr& task, const FilePtr& file,
                          const SchedulerPtr& sched, int index, const WriteBufferPtr& buffer,
                          const std::vector<std::string>& target_ips) {
  const std::string name = fmt::format("下载 worker task={} worker={}", task->ID, index);
  return RunSafeStatus(name, [&] {
    ChunkWorker w(*this, task, sched, index, target_ips);
    return w.Run(run_ctx, file, buffer);
  });
}

}  // namespace qorv::downloader
