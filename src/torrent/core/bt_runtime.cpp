/*
 * Runs an execution's threads and tears them down once. Two flags under mu_ mark the phases:
 * stopping_ closes Go to new work, and done_ tells waiters that stop_err_ is final. The first Stop
 * runs beginStop, which leaves the slow half to finishStop on a stopper_ thread; Stop and Wait
 * then both go through waitDone and outcome.
 */
#include "torrent/core/bt_runtime.h"

#include <utility>

#include "torrent/core/error.h"

namespace qorv::torrent {

std::shared_ptr<TaskRuntime> TaskRuntime::New(const ContextPtr& parent, std::string task_id,
                                              uint64_t generation, std::shared_ptr<TorrentHandle> handle,
                                              std::unique_ptr<StorageOwner> storage) {
  return std::shared_ptr<TaskRuntime>(
      new TaskRuntime(parent, std::move(task_id), generation, std::move(handle), std::move(storage)));
}

TaskRuntime::TaskRuntime(const ContextPtr& parent, std::string task_id, uint64_t generation,
                         std::shared_ptr<TorrentHandle> handle, std::unique_ptr<StorageOwner> storage)
    : task_id_(std::move(task_id)),
      generation_(generation),
      ctx_(Context::WithCancel(parent ? parent : Context::Background())),
      handle_(std::move(handle)),
      storage_(std::move(storage)) {}

TaskRuntime::~TaskRuntime() {
  // Work still running would otherwise wait for a context nobody cancels.
  ctx_->Cancel();
}

bool TaskRuntime::Stopped() const {
  MutexLock lock(mu_);
  return done_;
}

Status TaskRuntime::Go(std::string name, std::function<void(const ContextPtr&)> fn) {
  if (!fn) return Ok();
  MutexLock lock(mu_);
  if (stopping_) return Fail(NewErrorText(kErrRuntimeStopping, "runtime_go", task_id_, "", "任务正在停止"));
  // Counted before mu_ is released, so finishStop always waits for it.
  work_.Go(std::move(name), [fn = std::move(fn), ctx = ctx_] { fn(ctx); });
  return Ok();
}

Status TaskRuntime::Stop(const ContextPtr& ctx) {
  // ctx bounds only the wait below. beginStop runs on the first caller's thread, and a concurrent
  // Stop blocks in call_once until it returns.
  std::call_once(stop_once_, [this] { beginStop(); });
  if (!waitDone(ctx)) {
    return Fail(NewError(kErrStopTimeout, "stop_runtime", task_id_, "", ctx->Err()));
  }
  return outcome();
}

Status TaskRuntime::Wait(const ContextPtr& ctx) {
  if (!waitDone(ctx)) {
    return Fail(NewError(kErrStopTimeout, "wait_runtime", task_id_, "", ctx->Err()));
  }
  return outcome();
}

void TaskRuntime::beginStop() {
  {
    MutexLock lock(mu_);
    // Set before the cancel and the join, so no work can be added once finishStop starts waiting
    // for work_.
    stopping_ = true;
  }
  // The engine stops moving data before anything sees its context end.
  if (handle_) handle_->StopDataTransfer();
  ctx_->Cancel();
  // self keeps the runtime alive until finishStop returns, even if every caller has timed out.
  // shared_from_this needs the shared_ptr that New creates.
  stopper_.Go("BT 任务运行时停止 " + task_id_, [self = shared_from_this()] { self->finishStop(); });
}

void TaskRuntime::finishStop() {
  std::vector<Error> failures;
  if (handle_) {
    handle_->Drop();
    failures.push_back(handle_->DropError());
  }
  // Joined before the storage closes, so no work started through Go can still be using it.
  work_.JoinAll();
  if (storage_) {
    // A failed close is collected instead of returned, so done_ is still set and waiters wake.
    if (auto st = storage_->Close(); !st) {
      failures.push_back(NewError(kErrStorage, "close_task_storage", task_id_, "",
                                  Wrapf("关闭任务存储失败: {}", st.error())));
    }
  }
  Error result = Error::Join(std::move(failures));
  MutexLock lock(mu_);
  stop_err_ = std::move(result);
  done_ = true;
  done_cv_.NotifyAll();
}

bool TaskRuntime::waitDone(const ContextPtr& ctx) const {
  // Registered before mu_ is taken: a callback that runs at once takes mu_.
  Context::Registration wake;
  if (ctx) {
    wake = ctx->OnCancel([this] {
      // Taking mu_ keeps the wake-up from falling between a waiter's check of ctx and its sleep,
      // where it would be lost.
      MutexLock l(mu_);
      done_cv_.NotifyAll();
    });
  }
  MutexLock lock(mu_);
  done_cv_.Wait(lock, [&]() REQUIRES(mu_) { return done_ || (ctx && ctx->Done()); });
  // When the stop has ended and ctx is done as well, this gives true, so the caller gets the
  // outcome and not a timeout.
  return done_;
}

Status TaskRuntime::outcome() const {
  MutexLock lock(mu_);
  if (stop_err_) return Fail(stop_err_);
  return Ok();
}

}  // namespace qorv::torrent
