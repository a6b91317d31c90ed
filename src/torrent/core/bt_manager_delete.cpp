// Task deletion: the intent is saved first, then the execution is stopped
// and the data, the stored metainfo with its checkpoint and finally the
// record are removed; an interrupted deletion is finished at the next
// start-up.
//
// Every removal goes through RootDir (detail/bt_task_files.h), relative
// to a folder opened once: a link planted on the way after the lexical
// ownership check cannot redirect it, and a link met below is removed
// itself, never followed.

#include <algorithm>
#include <utility>

#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kDeleteOp = "delete_bt_task";

}  // namespace

Result<DeleteTaskResult> Manager::DeleteTask(const ContextPtr& ctx, const DeleteTaskRequest& req) {
  Result<DeleteTaskResult> result;
  {
    MutexLock ops(operations_);
    if (auto st = ensureOpen(); !st) return Fail(st.error());
    result = deleteTask(ctx, req);
  }
  if (result && result->RecordDeleted) {
    notifyTasks();
    scheduleQueued();
  }
  return result;
}

Status Manager::RecoverPendingDeletes(const ContextPtr& ctx) {
  std::vector<DeleteTaskRequest> pending;
  {
    ReaderLock lock(mu_);
    for (const auto& [id, r] : records_) {
      const Task& t = r.task;
      if (t.PendingAction == kPendingActionDelete &&
          detail::statusIn(t.Status, {kStatusDeleting, kStatusDeleteFailed})) {
        pending.push_back(DeleteTaskRequest{.ID = id, .DeleteData = t.DeleteData});
      }
    }
  }
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::vector<Error> failures;
  for (const auto& req : pending) {
    if (auto r = DeleteTask(ctx, req); !r) failures.push_back(r.error());
  }
  return detail::failStatus(Error::Join(std::move(failures)));
}

Result<DeleteTaskResult> Manager::deleteTask(const ContextPtr& ctx, const DeleteTaskRequest& req) {
  const std::string& id = req.ID;
  Task intent;
  ExecutionPtr exec;
  {
    MutexLock lock(mu_);
    TaskRecord* r = findForWriteLocked(id);
    if (!r) return Fail(NewErrorText(kErrTaskNotFound, kDeleteOp, id, "", "BT 任务不存在"));
    Task& t = r->task;
    const WallTime at = now();
    if (t.Status == kStatusSeeding) FinishSeedSession(t, at);
    t.Status = kStatusDeleting;
    t.PendingAction = kPendingActionDelete;
    t.DeleteData = req.DeleteData;
    detail::clearError(t);
    t.UpdatedTime = at;
    exec = r->execution;
    intent = t.Clone();
  }
  // Nothing is removed before the intent is on disk.
  if (auto st = persistAndNotifyTask(intent); !st) return Fail(markDeleteFailed(id, st.error()));

  if (exec) {
    const ContextPtr stop_ctx = withStopTimeout(ctx);
    auto st = exec->runtime->Stop(stop_ctx);
    stop_ctx->Cancel();
    if (!st) return Fail(markDeleteFailed(id, st.error()));
    MutexLock lock(mu_);
    endExecutionLocked(id, exec);
  }

  DeleteTaskResult result{.ID = id};
  if (req.DeleteData) {
    auto removed = files_.DeleteData(intent);
    if (!removed) return Fail(markDeleteFailed(id, removed.error()));
    result.DataDeleted = true;
    result.DeletedPaths = std::move(*removed);
  }
  if (auto st = files_.RemoveMetainfo(intent); !st) return Fail(markDeleteFailed(id, st.error()));
  if (auto st = store_->DeleteBTTask(id); !st) {
    return Fail(markDeleteFailed(id, EnsureCoded(st.error(), kErrPersistence, "delete_persisted_bt_task", id)));
  }
  {
    MutexLock lock(mu_);
    records_.erase(id);
  }
  result.RecordDeleted = true;
  return result;
}

Error Manager::markDeleteFailed(const std::string& id, Error err) {
  std::optional<Task> copy;
  {
    MutexLock lock(mu_);
    if (TaskRecord* r = findForWriteLocked(id)) {
      Task& t = r->task;
      t.Status = kStatusDeleteFailed;
      t.PendingAction = kPendingActionDelete;
      t.ErrorCode = kErrDeleteFailed;
      t.ErrorMessage = err.Message();
      t.UpdatedTime = now();
      copy = t.Clone();
    }
  }
  Error save_err;
  if (copy) save_err = detail::errorOf(persistAndNotifyTask(*copy));
  return NewError(kErrDeleteFailed, kDeleteOp, id, "", Error::Join({err, save_err}));
}

}  // namespace qorv::torrent
