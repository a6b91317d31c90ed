// Shutdown: refuse every later command, stop every execution, save each
// running task in a state the next start-up continues from, close the
// engine and drain the notifications. Every call gives the first one's
// outcome.

#include <map>
#include <set>
#include <utility>

#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

namespace {
constexpr std::string_view kInterruptedAtExit = "应用退出时 BT 任务已安全暂停";
}  // namespace

Status Manager::Close() {
  MutexLock ops(operations_);
  MutexLock lock(mu_);
  if (closed_) {
    lock.Unlock();
    ops.Unlock();
    MutexLock done(close_mu_);
    close_cv_.Wait(done, [&]() REQUIRES(close_mu_) { return close_done_; });
    return detail::failStatus(close_err_);
  }
  closed_ = true;
  ctx_->Cancel();  // every runner sees its context end
  const StoppingAll all = markAllStoppingLocked();
  lock.Unlock();

  std::vector<Error> failures;
  for (const auto& copy : all.marked) failures.push_back(detail::errorOf(persistAndNotifyTask(copy)));
  std::map<std::string, Error> stop_result;
  for (const auto& [id, exec] : all.executions) {
    stop_result[id] = detail::errorOf(exec->runtime->Stop(nullptr));  // no limit
    failures.push_back(stop_result[id]);
  }

  std::vector<Task> finals;
  lock.Lock();
  const WallTime at = now();
  for (const auto& [id, exec] : all.executions) {
    if (!endExecutionLocked(id, exec)) continue;
    Task& t = findForWriteLocked(id)->task;
    if (detail::statusIn(t.Status, {kStatusDeleting, kStatusDeleteFailed})) continue;
    if (const Error& err = stop_result[id]) {
      t.Status = kStatusFailed;
      detail::recordFailure(t, err);
    } else if (all.seeding.contains(id)) {
      t.Status = kStatusSeeding;
      t.SelectedCompleted = t.SelectedSize;
      detail::clearError(t);
    } else {
      t.Status = kStatusPaused;
      t.ErrorCode = kErrInterrupted;
      t.ErrorMessage = kInterruptedAtExit;
    }
    t.ZeroCounters();
    t.UpdatedTime = at;
    finals.push_back(t.Clone());
  }
  lock.Unlock();
  for (const auto& copy : finals) failures.push_back(detail::errorOf(persistExecutionTerminal(copy)));
  ops.Unlock();

  awaiters_.JoinAll();  // each finds its execution gone
  std::shared_ptr<DownloadEngine> engine;
  {
    MutexLock e(engine_mu_);
    engine = std::move(engine_);
    engine_.reset();
  }
  if (engine) {
    if (auto st = engine->Close(); !st) {
      failures.push_back(EnsureCoded(st.error(), kErrEngine, "close_download_engine", ""));
    }
  }
  if (notifier_) notifier_->Close();

  Error result = Error::Join(std::move(failures));
  {
    MutexLock done(close_mu_);
    close_err_ = result;
    close_done_ = true;
  }
  close_cv_.NotifyAll();
  return detail::failStatus(result);
}

}  // namespace qorv::torrent
