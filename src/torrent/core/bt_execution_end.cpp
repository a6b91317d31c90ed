// The end of an execution: the awaiter writes the terminal state of the
// task's current execution, the terminal save makes a failed save visible,
// and the queue scheduler fills the freed slots.

#include <set>
#include <utility>

#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

namespace {

// A sample refused as stale because a stop had already begun (a pause or
// deletion whose stop timed out leaves the execution to this awaiter) is
// the stop's doing, not a failure of the run.
bool refusedByStop(const Error& err, const TaskRuntime& runtime) {
  return HasErrorCode(err, kErrInvalidTransition) && runtime.Context()->Done();
}

}  // namespace

void Manager::awaitExecution(const std::string& id, const ExecutionPtr& exec, std::future<Outcome> outcome_future) {
  const Outcome outcome = outcome_future.get();
  Error stop_err = detail::errorOf(exec->runtime->Stop(nullptr));
  if (auto failure = exec->takePendingFailure(); failure && !(stop_err && stop_err.Is(*failure))) {
    stop_err = Error::Join({stop_err, *failure});
  }

  MutexLock ops(operations_);
  Task copy;
  {
    MutexLock lock(mu_);
    if (!endExecutionLocked(id, exec)) return;  // whoever removed it writes the state
    Task& t = findForWriteLocked(id)->task;
    if (!detail::statusIn(t.Status, {kStatusDeleting, kStatusDeleteFailed})) {
      const WallTime at = now();
      FinishSeedSession(t, at);
      if (stop_err) {
        t.Status = kStatusFailed;
        detail::recordFailure(t, stop_err);
      } else if (outcome.completed) {
        t.Status = kStatusCompleted;
        t.SelectedCompleted = t.SelectedSize;
        detail::clearError(t);
      } else if (outcome.err && !detail::isCancellation(outcome.err) && !refusedByStop(outcome.err, *exec->runtime)) {
        t.Status = kStatusFailed;
        detail::recordFailure(t, outcome.err);
      } else {
        t.Status = kStatusPaused;
        detail::clearError(t);
      }
      t.ZeroCounters();
      t.CheckingProgress = 0;
      t.UpdatedTime = at;
    }
    copy = t.Clone();
  }
  (void)persistExecutionTerminal(copy);
  ops.Unlock();
  scheduleQueued();
}

Status Manager::persistExecutionTerminal(const Task& copy) {
  auto saved = store_->SaveBTTask(copy);
  if (saved) {
    notifyTask(copy);
    return Ok();
  }
  const Error first = NewError(kErrPersistence, "persist_bt_execution_terminal", copy.ID, "", saved.error());
  Task failed;
  {
    MutexLock lock(mu_);
    TaskRecord* r = findForWriteLocked(copy.ID);
    if (!r) return Fail(first);
    Task& t = r->task;
    if (detail::statusIn(t.Status, {kStatusDeleting, kStatusDeleteFailed})) {
      t.Status = kStatusDeleteFailed;
      t.ErrorCode = kErrDeleteFailed;
    } else {
      t.Status = kStatusFailed;
      t.ErrorCode = kErrPersistence;
    }
    t.ErrorMessage = t.ErrorMessage.empty() ? first.Message() : t.ErrorMessage + "\n" + first.Message();
    t.ZeroCounters();
    t.UpdatedTime = now();
    failed = t.Clone();
  }
  Error second;
  if (auto st = store_->SaveBTTask(failed); !st) {
    second = NewError(kErrPersistence, "persist_bt_execution_failure", copy.ID, "", st.error());
    MutexLock lock(mu_);
    if (TaskRecord* r = findForWriteLocked(copy.ID)) {
      r->task.ErrorMessage += "\n" + second.Message();
      r->task.UpdatedTime = now();
      failed = r->task.Clone();
    }
  }
  notifyTask(failed);
  return Fail(Error::Join({first, second}));
}

void Manager::scheduleQueued() {
  MutexLock ops(operations_);
  std::set<std::string> tried;
  for (;;) {
    std::string chosen;
    {
      ReaderLock lock(mu_);
      if (closed_ || activeCountLocked() >= max_active_) return;
      const Task* best = nullptr;
      for (const auto& [id, r] : records_) {
        const Task& t = r.task;
        if (t.Status != kStatusQueued) continue;
        // The map walks ids in byte order, so the first of equal times wins.
        if (!best || t.CreatedTime < best->CreatedTime) best = &t;
      }
      if (!best) return;
      chosen = best->ID;
    }
    // A start that leaves its task queued without running it would be
    // chosen again at once.
    if (!tried.insert(chosen).second) return;
    if (startTask(chosen)) continue;
    ReaderLock lock(mu_);
    const TaskRecord* r = findLocked(chosen);
    if (r && r->task.Status == kStatusQueued) return;
  }
}

}  // namespace qorv::torrent
