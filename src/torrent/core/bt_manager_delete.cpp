// Task deletion: the intent is saved first, then the execution is stopped
// and the data, the stored metainfo with its checkpoint and finally the
// record are removed; an interrupted deletion is finished at the next
// start-up.
//
// Every removal goes through RootDir, relative to a folder opened once:
// a link planted on the way after the lexical ownership check cannot
// redirect it, and a link met below is removed itself, never followed.

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/quote.h"
#include "torrent/core/detail/bt_execution.h"
#include "torrent/core/paths.h"
#include "torrent/core/root_dir.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kDeleteOp = "delete_bt_task";

bool isMissing(const Error& err) {
  return err.HasSystemCode(std::error_code(ENOENT, std::system_category())) ||
         err.HasSystemCode(std::error_code(ENOTDIR, std::system_category()));
}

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
    auto removed = deleteTaskData(intent);
    if (!removed) return Fail(markDeleteFailed(id, removed.error()));
    result.DataDeleted = true;
    result.DeletedPaths = std::move(*removed);
  }
  if (auto st = removeTaskMetainfo(intent); !st) return Fail(markDeleteFailed(id, st.error()));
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

Result<std::vector<std::string>> Manager::deleteTaskData(const Task& task) const {
  constexpr std::string_view kOp = "delete_task_data";
  if (auto st = ValidateTaskDeleteManifest(&task); !st) return Fail(st.error());
  const std::string& data_root = task.Manifest.DataRoot;
  std::vector<std::string> removed;
  auto root = RootDir::Open(data_root);
  if (!root) {
    if (isMissing(root.error())) return removed;  // nothing below it exists
    return Fail(NewError(kErrDeleteFailed, kOp, "", data_root, root.error()));
  }
  for (const auto& path : task.Manifest.DataPaths) {
    auto rel = OwnedRelativePath(data_root, path);
    if (!rel) return Fail(rel.error());
    auto st = root->Stat(*rel);
    if (!st) {
      if (isMissing(st.error())) continue;
      return Fail(NewError(kErrDeleteFailed, kOp, "", path, st.error()));
    }
    if (auto rm = root->RemoveTree(*rel); !rm) return Fail(NewError(kErrDeleteFailed, kOp, "", path, rm.error()));
    removed.push_back(path);
  }
  return removed;
}

Status Manager::removeTaskMetainfo(const Task& task) const {
  constexpr std::string_view kOp = "delete_task_metainfo";
  if (TrimSpace(task.MetainfoRef).empty()) return Ok();
  auto rel = OwnedRelativePath(metainfo_dir_, task.MetainfoRef);
  if (!rel) return Fail(rel.error());
  if (auto st = removeTaskResumeState(task, "delete_task_resume_state", kErrDeleteFailed); !st) return st;
  auto root = RootDir::Open(metainfo_dir_);
  if (!root) {
    if (isMissing(root.error())) return Ok();
    return Fail(NewError(kErrDeleteFailed, kOp, task.ID, task.MetainfoRef, root.error()));
  }
  if (auto st = root->RemoveFile(*rel); !st) {
    return Fail(NewError(kErrDeleteFailed, kOp, task.ID, task.MetainfoRef, st.error()));
  }
  return Ok();
}

Status Manager::removeTaskResumeState(const Task& task, std::string_view operation, std::string_view code) const {
  const std::string path = storage_->ResumePath(task);
  if (path.empty()) return Ok();
  auto rel = OwnedRelativePath(metainfo_dir_, path);
  if (!rel) return Fail(rel.error());
  auto root = RootDir::Open(metainfo_dir_);
  if (!root) {
    if (isMissing(root.error())) return Ok();
    return Fail(NewError(code, operation, task.ID, path, root.error()));
  }
  if (auto st = root->RemoveFile(*rel); !st) return Fail(NewError(code, operation, task.ID, path, st.error()));
  return Ok();
}

}  // namespace qorv::torrent
