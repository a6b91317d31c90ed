// Changing a stored task: the download policy (file selection, sequential
// mode, seed limits), pausing, and rechecking from scratch.

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kUpdateOp = "update_bt_task";
constexpr std::string_view kPauseOp = "pause_bt_task";
constexpr std::string_view kRecheckOp = "recheck_bt_task";

Error updateError(const Task& t, std::string_view path, std::string text) {
  return NewErrorText(kErrInvalidTask, kUpdateOp, t.ID, path, std::move(text));
}

// Something must have been downloaded. With 40 of 100 bytes a paused or failed task qualifies but
// a queued one does not; with 100 of 100 a queued, seeding or completed one does as well.
bool recheckEligible(const Task& t) {
  if (t.SelectedSize <= 0) return false;
  if (t.SelectedCompleted >= t.SelectedSize) {
    return detail::statusIn(t.Status, {kStatusFailed, kStatusPaused, kStatusQueued, kStatusSeeding, kStatusCompleted});
  }
  return t.SelectedCompleted > 0 && detail::statusIn(t.Status, {kStatusPaused, kStatusFailed});
}

Error notEligible(const Task& t) {
  return NewErrorText(kErrInvalidTransition, kRecheckOp, t.ID, "",
                      fmt::format("状态 {} 或当前已下载进度不允许重新校验", Quote(t.Status)));
}

}  // namespace

// Lays a new selection over the record's files and recomputes the selected
// sizes. A selection that makes a finished task incomplete, or selects a
// new file, leaves its data to be checked again at the next start.
Status applyTaskDownloadPolicy(Task& task, const std::vector<FileSelection>& selections, bool sequential,
                               WallTime at) {
  // The pointers refer into task.Files, which must not grow or shrink while the map is used. A
  // repeated index in the record itself is refused, since a selection could not tell the files
  // apart.
  std::map<int, File*> by_index;
  for (auto& f : task.Files) {
    if (!by_index.emplace(f.Index, &f).second) {
      return Fail(updateError(task, f.RelativePath, fmt::format("文件索引 {} 重复", f.Index)));
    }
  }
  bool newly_selected = false;
  std::set<int> seen;
  // Priorities are written as the loop goes, so an error midway leaves earlier entries applied;
  // the caller must then discard the task. Files not mentioned keep their priority, and an empty
  // list changes none.
  for (const auto& sel : selections) {
    auto it = by_index.find(sel.Index);
    if (it == by_index.end()) return Fail(updateError(task, "", fmt::format("文件索引 {} 不存在", sel.Index)));
    File& f = *it->second;
    if (!seen.insert(sel.Index).second) {
      return Fail(updateError(task, "", fmt::format("文件索引 {} 重复", sel.Index)));
    }
    if (!IsKnownPriority(sel.Priority)) {
      return Fail(updateError(task, f.RelativePath, fmt::format("未知文件优先级 {}", Quote(sel.Priority))));
    }
    if (f.Padding && sel.Priority != kPrioritySkip) {
      return Fail(updateError(task, f.RelativePath, fmt::format("padding 文件 {} 不能被选中", sel.Index)));
    }
    if (f.Priority == kPrioritySkip && sel.Priority != kPrioritySkip) newly_selected = true;
    f.Priority = sel.Priority;
  }
  int64_t size = 0;
  int64_t completed = 0;
  int selected = 0;
  for (auto& f : task.Files) {
    // Padding files are forced to skip and stay out of the sizes and the count, whatever the
    // record held before.
    if (f.Padding) {
      f.Priority = kPrioritySkip;
      continue;
    }
    if (f.Priority == kPrioritySkip) continue;
    ++selected;
    size += f.Size;
    completed += std::clamp<int64_t>(f.Completed, 0, f.Size);
  }
  if (selected == 0) return Fail(updateError(task, "", "至少需要选择一个非 padding 文件"));
  // Only a completed or paused task whose remaining files are all finished stays complete.
  // Dropping a file from a completed task keeps it so; adding one does not, even if that file's
  // data is already there.
  const bool keeps_complete = detail::statusIn(task.Status, {kStatusCompleted, kStatusPaused}) &&
                              !newly_selected && completed == size;
  // Completion is tested elsewhere as completed >= size. Taking one byte off, for example 699 of
  // 700, makes the task count as unfinished so that the next start is not refused as already done.
  if (!keeps_complete && size > 0 && completed >= size) completed = size - 1;
  if (task.Status == kStatusCompleted && !keeps_complete) {
    task.Status = kStatusPaused;
    task.ZeroCounters();
  }
  task.SelectedSize = size;
  task.SelectedCompleted = completed;
  task.Sequential = sequential;
  // A failed task keeps its error, because a new selection does not show that the cause is gone.
  if (task.Status != kStatusFailed) detail::clearError(task);
  task.UpdatedTime = at;
  return Ok();
}

// Changes are made on a clone that is validated, checked against storage and saved before it
// replaces the record. An error on the way leaves both the record and the stored task as they
// were.
TaskResult Manager::UpdateTask(const UpdateTaskRequest& req) {
  auto failed = [](Error err) { return TaskResult{.task = std::nullopt, .error = std::move(err)}; };
  MutexLock ops(operations_);
  if (auto st = ensureOpen(); !st) return failed(st.error());
  const std::string id(TrimSpace(req.ID));
  if (id.empty()) return failed(NewErrorText(kErrInvalidTask, kUpdateOp, "", "", "任务 ID 不能为空"));

  Task result;
  ExecutionPtr reach;
  {
    MutexLock lock(mu_);
    TaskRecord* r = findForWriteLocked(id);
    if (!r) return failed(NewErrorText(kErrTaskNotFound, kUpdateOp, id, "", "BT 任务不存在"));
    const std::string& status = r->task.Status;
    // Seeding and stopping tasks and those being deleted cannot change their policy; a seeding
    // task has to be paused first.
    if (detail::statusIn(status, {kStatusSeeding, kStatusStopping, kStatusDeleting, kStatusDeleteFailed})) {
      return failed(NewErrorText(kErrInvalidTransition, kUpdateOp, id, "",
                                 fmt::format("状态 {} 不允许更新下载策略", Quote(status))));
    }
    Task copy = r->task.Clone();
    if (auto st = applyTaskDownloadPolicy(copy, req.Files, req.Sequential, now()); !st) return failed(st.error());
    // Without seed settings in the request, the stored ones stay.
    if (req.Seed) {
      copy.Seed.Enabled = req.Seed->Enabled;
      copy.Seed.MaxRatio = req.Seed->MaxRatio;
      copy.Seed.MaxDuration = req.Seed->MaxDuration;
    }
    if (auto st = copy.Validate(); !st) return failed(st.error());
    // Only a request that lists files can change the space needed, so a change of mode or seeding
    // alone skips reading the metainfo and the storage check.
    if (!req.Files.empty()) {
      auto metainfo = files_.ReadMetainfo(&copy);
      if (!metainfo) return failed(metainfo.error());
      auto bytes = files_.RemainingBytes(*metainfo, copy);
      if (!bytes) return failed(bytes.error());
      if (auto st = files_.Preflight("preflight_update_bt_task", id, copy.SaveRoot, *bytes); !st) {
        return failed(st.error());
      }
    }
    if (auto st = store_->SaveBTTask(copy); !st) {
      return failed(EnsureCoded(st.error(), kErrPersistence, "persist_updated_bt_task", id));
    }
    r->task = copy.Clone();
    // The engine is told directly only while the task is downloading. The pointer is kept for use
    // after mu_ is released.
    if (copy.Status == kStatusDownloading) reach = r->execution;
    result = copy.Clone();
  }
  notifyTask(result);
  Error err;
  // The new policy is already stored here. If the engine does not accept it, the caller gets the
  // updated task together with the error.
  if (reach) err = detail::errorOf(applyCurrentDownloadPolicy(id, reach->generation, reach->torrent));
  return TaskResult{.task = std::move(result), .error = std::move(err)};
}

Status Manager::PauseTask(const ContextPtr& ctx, const std::string& id) {
  bool schedule = false;
  Status st;
  {
    MutexLock ops(operations_);
    st = pauseTask(ctx, id, &schedule);
  }
  // Scheduling waits until operations_ is released, and is asked for only when a running task was
  // actually stopped.
  if (schedule) scheduleQueued();
  return st;
}

Status Manager::pauseTask(const ContextPtr& ctx, const std::string& id, bool* schedule) {
  if (auto st = ensureOpen(); !st) return st;
  MutexLock lock(mu_);
  TaskRecord* r = findForWriteLocked(id);
  if (!r) return Fail(NewErrorText(kErrTaskNotFound, kPauseOp, id, "", "BT 任务不存在"));
  Task& live = r->task;
  const WallTime at = now();

  // Without an execution there is nothing to wait for, so the new state is worked out on a copy,
  // saved and put in place under a single hold of mu_.
  if (!r->execution) {
    Task copy = live.Clone();
    const std::string& s = copy.Status;
    const bool complete = copy.SelectedSize >= 1 && copy.SelectedCompleted >= copy.SelectedSize;
    bool changed = true;
    // A queued task with all its data, say 500 of 500, was waiting to seed. It goes back to
    // completed, as paused would suggest an unfinished download.
    if ((s == kStatusQueued && complete) || s == kStatusSeeding) {
      FinishSeedSession(copy, at);
      copy.SelectedCompleted = copy.SelectedSize;
      copy.Status = kStatusCompleted;
    } else if (detail::statusIn(s, {kStatusQueued, kStatusChecking, kStatusStopping, kStatusDownloading,
                                    kStatusFetchingMetadata})) {
      copy.Status = kStatusPaused;
    } else {
      // Paused, completed, failed and deleting tasks keep their status and times, and the pause
      // still succeeds.
      changed = false;
    }
    if (changed) {
      copy.ZeroCounters();
      copy.UpdatedTime = at;
    }
    if (auto st = store_->SaveBTTask(copy); !st) {
      return Fail(EnsureCoded(st.error(), kErrPersistence, "persist_paused_bt_task", id));
    }
    live = copy.Clone();
    // Pausing also cancels a recheck that was waiting in the queue.
    r->force_verification = false;
    lock.Unlock();
    notifyTask(copy);
    return Ok();
  }

  const ExecutionPtr exec = r->execution;
  // Remembered now because the status is overwritten with stopping, and the final state depends on
  // it.
  const bool was_seeding = live.Status == kStatusSeeding;
  if (was_seeding) FinishSeedSession(live, at);
  live.Status = kStatusStopping;
  live.UpdatedTime = at;
  Task stopping = live.Clone();
  // The stop can take as long as its timeout and must not hold mu_. References into the record are
  // not used past this point.
  lock.Unlock();
  // A failed save does not prevent the stop; the error is returned at the end with the others.
  const Error save_err = detail::errorOf(persistAndNotifyTask(stopping));

  const ContextPtr stop_ctx = withStopTimeout(ctx);
  const Error stop_err = detail::errorOf(exec->runtime->Stop(stop_ctx));
  stop_ctx->Cancel();

  std::optional<Task> rest;
  lock.Lock();
  // Looked up again, since the record may have been changed or removed while mu_ was free.
  if (TaskRecord* now_r = findForWriteLocked(id)) {
    Task& t = now_r->task;
    if (stop_err) {
      // The execution stays registered; its awaiter ends it later.
      detail::recordFailure(t, stop_err);
    } else if (endExecutionLocked(id, exec)) {
      // Reached only if this call ended the execution. If it was already ended elsewhere, the
      // status set there is kept and only the time changes.
      if (was_seeding) {
        t.Status = kStatusCompleted;
        t.SelectedCompleted = t.SelectedSize;
      } else {
        t.Status = kStatusPaused;
      }
      t.ZeroCounters();
      detail::clearError(t);
    }
    t.UpdatedTime = now();
    rest = t.Clone();
  }
  lock.Unlock();
  Error write_err;
  // After a failed stop the task is still stopping, so it is saved as an ordinary change and not
  // as the end of an execution.
  if (rest) write_err = detail::errorOf(stop_err ? persistAndNotifyTask(*rest) : persistExecutionTerminal(*rest));
  *schedule = !stop_err;
  return detail::failStatus(Error::Join({save_err, stop_err, write_err}));
}

// Eligibility is tested three times: before the pause, after taking operations_, and once more
// after the checkpoint is removed, because mu_ is released between these points.
Status Manager::RecheckTask(const ContextPtr& ctx, const std::string& id) {
  std::string status;
  {
    ReaderLock lock(mu_);
    const TaskRecord* r = findLocked(id);
    if (!r) return Fail(NewErrorText(kErrTaskNotFound, kRecheckOp, id, "", "BT 任务不存在"));
    if (!recheckEligible(r->task)) return Fail(notEligible(r->task));
    status = r->task.Status;
  }
  // Done before operations_ is taken, because PauseTask takes it itself. A seeding or complete
  // queued task normally comes back as completed, which is still eligible.
  if (status == kStatusSeeding || status == kStatusQueued) {
    if (auto st = PauseTask(ctx ? ctx : Context::Background(), id); !st) return st;
  }
  MutexLock ops(operations_);
  if (auto st = ensureOpen(); !st) return st;
  Task copy;
  {
    ReaderLock lock(mu_);
    const TaskRecord* r = findLocked(id);
    if (!r) return Fail(NewErrorText(kErrTaskNotFound, kRecheckOp, id, "", "BT 任务不存在"));
    // A task can have been started again between the pause and this lock; its checkpoint must not
    // be removed while it runs.
    if (r->execution) {
      return Fail(NewErrorText(kErrInvalidTransition, kRecheckOp, id, "", "任务仍在运行，无法开始重新校验"));
    }
    if (!recheckEligible(r->task)) return Fail(notEligible(r->task));
    copy = r->task.Clone();
  }
  // Without the checkpoint the storage trusts no earlier verification.
  if (auto st = files_.RemoveResumeState(copy, "invalidate_bt_resume_for_recheck", kErrStorage); !st) return st;
  {
    MutexLock lock(mu_);
    TaskRecord* r = findForWriteLocked(id);
    if (!r || r->execution || !recheckEligible(r->task)) {
      return Fail(NewErrorText(kErrInvalidTransition, kRecheckOp, id, "", "任务在重新校验准备期间已变更"));
    }
    // Lets startTask accept a complete task even when seeding is off or its limits are reached.
    r->force_verification = true;
  }
  // If all slots are taken, startTask queues the task and returns Ok with the flag still set, so
  // the verification happens when its turn comes.
  auto st = startTask(id);
  if (!st) {
    MutexLock lock(mu_);
    // Cleared after a failed start; otherwise a later ordinary start would skip the seeding rules.
    if (TaskRecord* r = findForWriteLocked(id)) r->force_verification = false;
  }
  return st;
}

}  // namespace qorv::torrent
