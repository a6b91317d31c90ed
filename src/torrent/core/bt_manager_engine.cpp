// Engine reconfiguration (stop everything, close the engine, commit new
// settings, restart), live rate limits and the active limit.

#include <map>
#include <utility>

#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

namespace {
constexpr std::string_view kRateOp = "update_download_rate_limits";
}  // namespace

// Stop, close, commit and restart happen under one hold of operations_, so no other command that
// takes this lock can start or change a task between the steps.
Status Manager::ReconfigureEngine(const ContextPtr& ctx, const EngineReconfigureOptions& opts) {
  if (!opts.apply) {
    return Fail(NewErrorText(kErrEngine, "reconfigure_download_engine", "", "", "配置提交函数不能为空"));
  }
  Reconfigured r;
  {
    MutexLock ops(operations_);
    r = reconfigureEngineLocked(ctx ? ctx : Context::Background(), opts);
  }
  // Runs after operations_ is released. A committed change can still carry an error, for example
  // from a task that would not restart, and the queue is scheduled all the same.
  if (r.committed && opts.resume_active) scheduleQueued();
  return detail::failStatus(r.err);
}

// The caller holds operations_. A failed stop or close returns before apply runs, so settings are
// committed only once the old engine is closed.
Manager::Reconfigured Manager::reconfigureEngineLocked(const ContextPtr& ctx, const EngineReconfigureOptions& opts) {
  if (auto st = ensureOpen(); !st) return Reconfigured{.committed = false, .err = st.error()};
  auto restart = stopAllForReconfigure(ctx);
  if (!restart) return Reconfigured{.committed = false, .err = restart.error()};
  if (auto st = closeEngineForReconfigure(); !st) return Reconfigured{.committed = false, .err = st.error()};

  const Error apply_err = detail::errorOf(opts.apply());
  if (!apply_err) {
    MutexLock lock(mu_);
    // Changed only after a successful apply; a request of 0 becomes 5.
    max_active_ = opts.max_active_tasks < 1 ? kDefaultMaxActiveTasks : opts.max_active_tasks;
  }
  std::vector<Error> errs{apply_err};
  // A failed apply restarts the tasks even without resume_active, because they were stopped for a
  // change that did not happen.
  if (opts.resume_active || apply_err) {
    for (const auto& id : *restart) {
      // Each task is looked up again, since it may have changed after its stop. The reader lock
      // ends before startTask, which takes mu_ itself.
      bool at_rest_still = false;
      {
        ReaderLock lock(mu_);
        const TaskRecord* r = findLocked(id);
        at_rest_still = r && detail::statusIn(r->task.Status, {kStatusPaused, kStatusCompleted});
      }
      if (at_rest_still) errs.push_back(detail::errorOf(startTask(id)));
    }
  }
  return Reconfigured{.committed = !apply_err, .err = Error::Join(std::move(errs))};
}

Result<std::vector<std::string>> Manager::stopAllForReconfigure(const ContextPtr& ctx) {
  StoppingAll all;
  {
    MutexLock lock(mu_);
    all = markAllStoppingLocked();
  }
  std::vector<Error> save_errs;
  for (const auto& copy : all.marked) save_errs.push_back(detail::errorOf(persistAndNotifyTask(copy)));

  // Stops run one after another without mu_, each with its own timeout, so slow stops add up.
  std::map<std::string, Error> stop_result;
  for (const auto& [id, exec] : all.executions) {
    const ContextPtr stop_ctx = withStopTimeout(ctx);
    stop_result[id] = detail::errorOf(exec->runtime->Stop(stop_ctx));
    stop_ctx->Cancel();
  }

  std::vector<Error> stop_errs;
  std::vector<Task> failed_stops;
  std::vector<Task> at_rest;
  std::vector<std::string> restart;
  {
    MutexLock lock(mu_);
    const WallTime at = now();
    for (const auto& [id, exec] : all.executions) {
      const Error& err = stop_result[id];
      TaskRecord* r = findForWriteLocked(id);
      if (err) {
        stop_errs.push_back(err);
        // The record no longer holds this execution, so its state is left alone; the stop error is
        // still reported.
        if (!isThisExecutionLocked(id, exec)) continue;
        r->task.Status = kStatusStopping;
        detail::recordFailure(r->task, err);
        r->task.UpdatedTime = at;
        failed_stops.push_back(r->task.Clone());
        continue;
      }
      endExecutionLocked(id, exec);
      // A status reached by other means, such as a failure or a deletion, is not overwritten, and
      // the task is not listed for restart.
      if (!r || detail::statusIn(r->task.Status, {kStatusDeleting, kStatusDeleteFailed, kStatusCompleted,
                                                  kStatusFailed})) {
        continue;
      }
      Task& t = r->task;
      // A task that was seeding has all its data and returns to completed; the others become
      // paused. Both kinds are restarted later.
      if (all.seeding.contains(id)) {
        t.Status = kStatusCompleted;
        t.SelectedCompleted = t.SelectedSize;
      } else {
        t.Status = kStatusPaused;
      }
      t.ZeroCounters();
      detail::clearError(t);
      t.UpdatedTime = at;
      restart.push_back(id);
      at_rest.push_back(t.Clone());
    }
  }
  for (const auto& copy : failed_stops) save_errs.push_back(detail::errorOf(persistAndNotifyTask(copy)));
  for (const auto& copy : at_rest) save_errs.push_back(detail::errorOf(persistExecutionTerminal(copy)));
  Error failures = Error::Join(save_errs);
  if (Error stops = Error::Join(stop_errs)) failures = Error::Join({failures, stops});
  // One failed save is enough to fail the whole step, even when each execution stopped.
  if (failures) return Fail(failures);
  return restart;
}

Status Manager::closeEngineForReconfigure() {
  std::shared_ptr<DownloadEngine> engine;
  {
    MutexLock lock(engine_mu_);
    engine = engine_;
  }
  if (!engine) return Ok();
  // Close runs without engine_mu_. On failure engine_ stays set, and below it is cleared only if
  // it is still the engine closed here.
  if (auto st = engine->Close(); !st) {
    return Fail(NewError(kErrEngine, "close_download_engine_for_reconfigure", "", "", st.error()));
  }
  MutexLock lock(engine_mu_);
  if (engine_ == engine) engine_.reset();
  return Ok();
}

Status Manager::UpdateRateLimits(int64_t download, int64_t upload) {
  MutexLock ops(operations_);
  if (auto st = ensureOpen(); !st) return st;
  if (download < 0 || upload < 0) return Fail(NewErrorText(kErrEngine, kRateOp, "", "", "BT 下载和上传限速不能为负数"));
  MutexLock lock(engine_mu_);
  if (!engine_) return Ok();  // the next engine is built from the settings
  if (auto st = engine_->UpdateRateLimits(download, upload); !st) {
    return Fail(EnsureCoded(st.error(), kErrEngine, kRateOp, ""));
  }
  return Ok();
}

void Manager::SetMaxActiveTasks(int limit, bool schedule) {
  {
    MutexLock ops(operations_);
    MutexLock lock(mu_);
    // A lower limit stops nothing here; startTask compares against it at the next start. After
    // closing, the value stays as it was.
    if (!closed_) max_active_ = limit <= 0 ? kDefaultMaxActiveTasks : limit;
  }
  if (schedule) scheduleQueued();
}

}  // namespace qorv::torrent
