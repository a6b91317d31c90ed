// The execution pipeline: a registered execution's runner verifies the
// task's data, switches it to downloading and samples the engine every
// statistics interval until the task completes, fails or is stopped.
//
// The sampling ticker runs on the clock's monotonic time; every sample
// reads the clock's wall time afresh, so elapsed times and stored time
// stamps always come from one clock.

#include <utility>

#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

namespace {

// Cancels the wake-up context on every way out of the sampling loop, which
// also ends the failure watcher.
struct CancelOnExit {
  ContextPtr ctx;
  ~CancelOnExit() { ctx->Cancel(); }
};

}  // namespace

// Verifies, switches to downloading and takes one sample before entering the loop. Only then does
// first get its success; an earlier failure or completion leaves it untouched and goes back in the
// Outcome alone.
Manager::Outcome Manager::runExecution(const ExecutionPtr& exec, const std::string& id, FirstResult* first) {
  const ContextPtr& ctx = exec->runtime->Context();
  EngineTorrent& torrent = *exec->torrent;
  const std::vector<EngineFile*> files = torrent.Files();
  // The baseline for the next sample's byte and time differences. verifyExecution moves it forward
  // by reference, because sent bytes are added to the task's total and an old baseline would count
  // them twice.
  SampleClock last{torrent.Stats(), now()};
  auto end = [](Error err) { return Outcome{.completed = false, .err = std::move(err)}; };

  if (auto st = applyCurrentDownloadPolicy(id, exec->generation, exec->torrent); !st) return end(st.error());
  if (auto st = verifyExecution(exec, id, last, files); !st) {
    // A cancelled context makes verification fail too, so its own error is returned here instead
    // of being coded as a storage error.
    if (ctx->Done()) return end(ctx->Err());
    return end(EnsureCoded(st.error(), kErrStorage, "verify_bt_task", id));
  }
  if (auto failure = exec->takePendingFailure()) return end(*failure);
  if (!exec->direct_seeding_resume) {
    if (auto st = beginDownloading(exec, id, files.size()); !st) return end(st.error());
  }

  EngineStats stats = torrent.Stats();
  WallTime at = now();
  auto sampled = sampleExecution(exec, id, files, last.stats, stats, last.at, at);
  // Leaves on a sampling error or on completion. A stashed storage failure outranks both, so a
  // task whose storage failed is not reported as completed.
  if (!sampled || *sampled) {
    if (auto failure = exec->takePendingFailure()) return end(*failure);
    return sampled ? Outcome{.completed = true, .err = Error()} : end(sampled.error());
  }
  last = SampleClock{stats, at};
  // beginDownloading was skipped, so the record was still checking and only the sample above could
  // turn it to seeding. Any other status means the data was not complete. The generation is
  // checked first because findLocked's result is dereferenced.
  if (exec->direct_seeding_resume) {
    ReaderLock lock(mu_);
    if (!isCurrentLocked(id, exec->generation) || findLocked(id)->task.Status != kStatusSeeding) {
      return end(NewErrorText(kErrEngine, "resume_bt_seeding", id, "", "可信完整缓存恢复后未进入做种状态"));
    }
  }
  if (first) first->Send(Error());
  return sampleLoop(exec, id, last, files);
}

// Verification can take long, so its callback also looks for storage failures, takes samples and
// keeps the engine's policy current. An error from any of these is handed back to the engine as
// the callback's result.
Status Manager::verifyExecution(const ExecutionPtr& exec, const std::string& id, SampleClock& last,
                                const std::vector<EngineFile*>& files) {
  EngineTorrent& torrent = *exec->torrent;
  SteadyTime policy_applied = clock_->Mono();
  // Called by the engine on this thread: reports are coalesced to whole
  // percents, and the policy is re-applied only then or once an interval.
  auto progress = [&](int64_t checked, int64_t total) -> Status {
    if (auto failure = exec->takePendingFailure()) return Fail(*failure);
    const WallTime at = now();
    if (at - last.at >= stats_interval_) {
      EngineStats stats = torrent.Stats();
      auto sampled = sampleExecution(exec, id, files, last.stats, stats, last.at, at);
      if (!sampled) return Fail(sampled.error());
      last = SampleClock{stats, at};
    }
    const bool changed = updateCheckingProgress(id, exec->generation, checked, total);
    // Skips the engine call when the percent stands still and the interval has not passed. At an
    // unchanged 41 percent the policy is still renewed once per interval, so changed priorities
    // get through.
    if (!changed && clock_->Mono() - policy_applied < stats_interval_) return Ok();
    if (auto st = applyCurrentDownloadPolicy(id, exec->generation, exec->torrent); !st) return st;
    policy_applied = clock_->Mono();
    return Ok();
  };
  return torrent.VerifyDataContext(exec->runtime->Context(), progress);
}

// Sleeps one interval, samples, renews the policy and repeats. It ends with completed set, with an
// error, or when wake.ctx is cancelled.
Manager::Outcome Manager::sampleLoop(const ExecutionPtr& exec, const std::string& id, SampleClock& last,
                                     const std::vector<EngineFile*>& files) {
  const ContextPtr& ctx = exec->runtime->Context();
  // Ends the ticker's sleep early: the runtime stopping, or a storage
  // failure taken by the watcher.
  CancelOnExit wake{Context::WithCancel(ctx)};
  // Go refuses only when the runtime is stopping, and then the cancelled context ends the sleep
  // below, so its result is ignored. The lambda holds its own exec and context because it can
  // outlive this frame.
  if (exec->failures) {
    (void)exec->runtime->Go("BT 存储故障监听 " + id, [exec, w = wake.ctx](const ContextPtr&) {
      while (auto failure = exec->failures->Wait(w)) {
        if (!failure->valid()) continue;
        // Stashed before the cancel, because the loop looks for the failure as soon as it wakes.
        // In the other order it could report a plain cancellation.
        exec->stash(std::move(*failure));
        w->Cancel();
        return;
      }
    });
  }
  Result<bool> sampled = false;
  for (;;) {
    if (!clock_->Sleep(wake.ctx, stats_interval_)) {
      if (auto failure = exec->takePendingFailure()) return Outcome{.completed = false, .err = *failure};
      // ctx's own error tells a stopped runtime apart from a wake-up that only cancelled the
      // derived context.
      return Outcome{.completed = false, .err = ctx->Done() ? ctx->Err() : Error(ErrCanceled)};
    }
    EngineStats stats = exec->torrent->Stats();
    const WallTime at = now();
    sampled = sampleExecution(exec, id, files, last.stats, stats, last.at, at);
    if (!sampled || *sampled) break;
    if (auto st = applyCurrentDownloadPolicy(id, exec->generation, exec->torrent); !st) {
      return Outcome{.completed = false, .err = st.error()};
    }
    last = SampleClock{stats, at};
  }
  if (auto failure = exec->takePendingFailure()) return Outcome{.completed = false, .err = *failure};
  if (!sampled) return Outcome{.completed = false, .err = sampled.error()};
  // The loop was left with an error or with true, and the error returned above, so the value is
  // true here.
  return Outcome{.completed = *sampled, .err = Error()};
}

// Returns true only when the whole percent changed, which the verification callback takes as its
// cue to renew the policy. A stale generation or a task no longer checking gives false. The
// percent is not saved to the store.
bool Manager::updateCheckingProgress(const std::string& id, uint64_t generation, int64_t checked,
                                     int64_t total) {
  int percent = 100;
  // Rounds down, so 999 of 1000 gives 99 and 100 appears only once checked reaches total. A total
  // of 0 keeps the 100 set above.
  if (total > 0) percent = static_cast<int>(std::clamp<int64_t>(checked, 0, total) * 100 / total);
  Task copy;
  {
    MutexLock lock(mu_);
    if (!isCurrentLocked(id, generation)) return false;
    Task& t = findForWriteLocked(id)->task;
    if (t.Status != kStatusChecking || t.CheckingProgress == percent) return false;
    t.CheckingProgress = percent;
    t.UpdatedTime = now();
    copy = t.Clone();
  }
  // Sent after mu_ is released, since a full notification queue can make the sender wait.
  notifyTask(copy);
  return true;
}

// Applies the policy, then changes the record. The status is checked three times because mu_ is
// released between the steps and the task may be stopped or replaced in each gap.
Status Manager::beginDownloading(const ExecutionPtr& exec, const std::string& id, size_t engine_files) {
  constexpr std::string_view kOp = "begin_bt_download";
  auto stale = [&] { return Fail(NewErrorText(kErrInvalidTransition, kOp, id, "", "运行代次已过期")); };
  {
    ReaderLock lock(mu_);
    if (!isCurrentLocked(id, exec->generation) || findLocked(id)->task.Status != kStatusChecking) return stale();
    // Sampling pairs engine files with task files by index, so unequal counts must end the run
    // here.
    if (engine_files != findLocked(id)->task.Files.size()) {
      return Fail(NewErrorText(kErrInvalidMetainfo, kOp, "", "", "引擎文件数与任务不一致"));
    }
  }
  // Held from reading the priorities until the engine has them, so an older set cannot overwrite a
  // newer one from applyCurrentDownloadPolicy. Both methods take policy_mu before mu_; the reverse
  // order could deadlock.
  MutexLock policy(exec->policy_mu);
  std::vector<FilePriority> priorities;
  bool sequential = false;
  {
    ReaderLock lock(mu_);
    if (!isThisExecutionLocked(id, exec) || findLocked(id)->task.Status != kStatusChecking) return stale();
    priorities = detail::enginePriorities(findLocked(id)->task);
    sequential = findLocked(id)->task.Sequential;
  }
  if (auto st = exec->torrent->ApplyDownloadPolicy(priorities, sequential); !st) {
    return Fail(NewError(kErrEngine, "apply_bt_download_policy", id, "", st.error()));
  }
  Task copy;
  {
    MutexLock lock(mu_);
    if (!isThisExecutionLocked(id, exec) || findLocked(id)->task.Status != kStatusChecking) return stale();
    TaskRecord& r = *findForWriteLocked(id);
    Task& t = r.task;
    t.Status = kStatusDownloading;
    t.CheckingProgress = 0;
    detail::clearError(t);
    t.UpdatedTime = now();
    copy = t.Clone();
    // Saved before anyone is notified, so downloading is not announced unless it has been stored.
    if (auto st = store_->SaveBTTask(copy); !st) {
      return Fail(EnsureCoded(st.error(), kErrPersistence, "persist_downloading_bt_task", id));
    }
    // Counts as a progress save, so the next routine one in sampleExecution comes a full spacing
    // later.
    r.progress_persisted_at = copy.UpdatedTime;
  }
  notifyTask(copy);
  return Ok();
}

Status Manager::applyCurrentDownloadPolicy(const std::string& id, uint64_t generation,
                                           const std::shared_ptr<EngineTorrent>& torrent) {
  ExecutionPtr exec;
  {
    ReaderLock lock(mu_);
    const TaskRecord* r = findLocked(id);
    // An outdated caller has nothing to apply, so this is success and not an error.
    if (!r || !r->execution || r->execution->generation != generation || r->execution->torrent != torrent) {
      return Ok();
    }
    // The shared pointer keeps the execution and its policy_mu alive after mu_ is released.
    exec = r->execution;
  }
  MutexLock policy(exec->policy_mu);
  std::vector<FilePriority> priorities;
  bool sequential = false;
  {
    ReaderLock lock(mu_);
    // The execution may have been replaced while this thread waited for policy_mu.
    if (!isThisExecutionLocked(id, exec)) return Ok();
    const Task& t = findLocked(id)->task;
    if (t.Status != kStatusChecking && t.Status != kStatusDownloading) return Ok();
    priorities = detail::enginePriorities(t);
    sequential = t.Sequential;
  }
  if (auto st = torrent->ApplyDownloadPolicy(priorities, sequential); !st) {
    return Fail(NewError(kErrEngine, "apply_bt_download_policy", id, "", st.error()));
  }
  return Ok();
}

}  // namespace qorv::torrent
