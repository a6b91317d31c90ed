// The hand-over of a started task: its execution is registered in the
// task's record, the runner starts inside the runtime and the awaiter
// waits for its end. A direct seeding resume waits for the runner's first
// result before the start returns.

#include <utility>

#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

namespace {
constexpr std::string_view kStartTaskOp = "start_bt_task";
}  // namespace

Status Manager::launchExecution(const std::string& id, uint64_t generation, const Task& checking,
                                EngineAddResult added) {
  auto exec = std::make_shared<Execution>();
  exec->generation = generation;
  exec->torrent = added.torrent;
  exec->failures = added.torrent->StorageFailures();
  // The runtime takes over the storage here, so the failure paths below release torrent and
  // storage through its Stop.
  exec->runtime = TaskRuntime::New(ctx_, id, generation, added.torrent, std::move(added.storage));
  // With every selected file complete and no check required, the checking notice is skipped and
  // the caller waits for the runner's first result.
  exec->direct_seeding_resume =
      detail::selectedComplete(checking) && !added.torrent->InitialVerificationRequired();
  const WallTime registered_at = now();

  {
    MutexLock lock(mu_);
    TaskRecord* r = findForWriteLocked(id);
    // The task may have changed before mu_ was taken: a start made for generation 3 is dropped if
    // the record is now at 4.
    if (closed_ || !r || r->generation != generation || r->task.Status != kStatusChecking) {
      lock.Unlock();
      (void)exec->runtime->Stop(nullptr);
      return Fail(NewErrorText(kErrInvalidTransition, kStartTaskOp, id, "", "任务在启动期间已变更"));
    }
    r->execution = exec;
    r->progress_persisted_at = registered_at;
  }
  if (!exec->direct_seeding_resume) notifyTask(checking);

  auto outcome = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome_future = outcome->get_future();
  std::shared_ptr<FirstResult> first;
  std::future<Error> first_future;
  if (exec->direct_seeding_resume) {
    first = std::make_shared<FirstResult>();
    first_future = first->Future();
  }
  auto runner = [this, exec, id, outcome, first](const ContextPtr&) {
    Outcome out;
    auto st = RunSafe("BT 任务运行 " + id, [&] { out = runExecution(exec, id, first.get()); });
    if (!st) out = Outcome{.completed = false, .err = st.error()};
    // Sent even when the run failed early, so the caller waiting on first_future is not left
    // blocked.
    if (first) first->Send(out.err);
    outcome->set_value(std::move(out));
  };
  // Without a runner there is no outcome to await, so the registration is undone here.
  if (auto st = exec->runtime->Go("BT 任务运行 " + id, runner); !st) {
    (void)exec->runtime->Stop(nullptr);
    {
      MutexLock lock(mu_);
      endExecutionLocked(id, exec);
    }
    return Fail(failStart(id, generation, st.error()));
  }
  // The awaiter runs outside the runtime because it calls Stop, which waits for the runtime's own
  // work. The shared_ptr keeps the lambda copyable, since std::future is move-only.
  awaiters_.Go("BT 任务结束等待 " + id, [this, id, exec, f = std::make_shared<std::future<Outcome>>(
                                                          std::move(outcome_future))]() mutable {
    awaitExecution(id, exec, std::move(*f));
  });
  if (!first) return Ok();
  // The awaiter is already running, so it records the end state even if this first result is an
  // error.
  return detail::failStatus(first_future.get());
}

}  // namespace qorv::torrent
