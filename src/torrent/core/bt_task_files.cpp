// The files a task owns below the metainfo folder, its data's removal and
// the storage services' checks, for the manager's commands.

#include "torrent/core/detail/bt_task_files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/quote.h"
#include "torrent/core/error.h"
#include "torrent/core/metainfo_limits.h"
#include "torrent/core/paths.h"
#include "torrent/core/root_dir.h"

namespace qorv::torrent::detail {

namespace {

constexpr mode_t kMetainfoFileMode = 0600;

// ENOTDIR counts as missing too: a component of the path is not a folder, so nothing can exist
// below it.
bool taskFileMissing(const Error& err) {
  return err.HasSystemCode(std::error_code(ENOENT, std::system_category())) ||
         err.HasSystemCode(std::error_code(ENOTDIR, std::system_category()));
}

}  // namespace

BTTaskFiles::BTTaskFiles(std::string metainfo_dir, std::shared_ptr<const TaskStorageServices> storage)
    : metainfo_dir_(std::move(metainfo_dir)), storage_(std::move(storage)) {}

// Reduces whatever the storage reports to two codes: kErrInvalidPath is kept and any other failure
// becomes kErrStorage. The original error stays attached as the cause.
Status BTTaskFiles::Preflight(std::string_view operation, const std::string& task_id,
                              const std::string& save_root, int64_t bytes) const {
  auto st = storage_->Preflight(save_root, bytes);
  if (st) return Ok();
  const std::string_view code = HasErrorCode(st.error(), kErrInvalidPath) ? kErrInvalidPath : kErrStorage;
  return Fail(NewError(code, operation, task_id, save_root, st.error()));
}

Result<int64_t> BTTaskFiles::RemainingBytes(std::string_view metainfo, const Task& task) const {
  auto planned = storage_->PlanMaterializationBytes(metainfo, task.Files);
  if (!planned) return Fail(planned.error());
  // Both values are raised to at least 0 before the subtraction, so a negative count cannot
  // inflate the result or overflow it. With 1000 bytes planned, 300 completed gives 700, and 1200
  // completed gives 0 rather than -200.
  const int64_t done = std::max<int64_t>(task.SelectedCompleted, 0);
  return std::max<int64_t>(std::max<int64_t>(*planned, 0) - done, 0);
}

// The reference must pass the ownership check before the folder is opened. A rejected path keeps
// the error of that check, while failures to open or read are coded kErrPersistence with the
// task's ID. The read is capped at kDefaultMaxMetainfoBytes.
Result<std::string> BTTaskFiles::ReadMetainfo(const Task* task) const {
  constexpr std::string_view kOp = "read_task_metainfo";
  if (!task) return Fail(NewErrorText(kErrInvalidTask, kOp, "", "", "任务不能为空"));
  auto rel = OwnedRelativePath(metainfo_dir_, task->MetainfoRef);
  if (!rel) return Fail(rel.error());
  auto root = RootDir::Open(metainfo_dir_);
  if (!root) return Fail(NewError(kErrPersistence, kOp, task->ID, task->MetainfoRef, root.error()));
  auto data = root->ReadFile(*rel, static_cast<size_t>(kDefaultMaxMetainfoBytes));
  if (!data) return Fail(NewError(kErrPersistence, kOp, task->ID, task->MetainfoRef, data.error()));
  return std::move(*data);
}

// Creates the metainfo folder when needed, unlike the read and remove methods, which only open it.
// Errors are passed on without a task or operation added, so the caller has to supply that
// context.
Status BTTaskFiles::WriteMetainfo(const std::string& path, std::string_view bytes) const {
  auto rel = OwnedRelativePath(metainfo_dir_, path);
  if (!rel) return Fail(rel.error());
  auto root = RootDir::Create(metainfo_dir_, kDirMode);
  if (!root) return Fail(root.error());
  return root->WriteFileAtomic(*rel, bytes, kMetainfoFileMode, kDirMode);
}

Result<std::vector<std::string>> BTTaskFiles::DeleteData(const Task& task) {
  constexpr std::string_view kOp = "delete_task_data";
  // The manifest is checked before the disk is touched, because its root and paths decide what
  // gets deleted recursively.
  if (auto st = ValidateTaskDeleteManifest(&task); !st) return Fail(st.error());
  const std::string& data_root = task.Manifest.DataRoot;
  std::vector<std::string> removed;
  auto root = RootDir::Open(data_root);
  if (!root) {
    if (taskFileMissing(root.error())) return removed;  // nothing below it exists
    return Fail(NewError(kErrDeleteFailed, kOp, "", data_root, root.error()));
  }
  for (const auto& path : task.Manifest.DataPaths) {
    auto rel = OwnedRelativePath(data_root, path);
    if (!rel) return Fail(rel.error());
    auto st = root->Stat(*rel);
    if (!st) {
      // A path that is already gone is skipped and left out of the result. This makes a repeated
      // call workable after a failure partway: that failure returns only the error, the paths
      // removed before it stay removed, and the next call passes over them.
      if (taskFileMissing(st.error())) continue;
      return Fail(NewError(kErrDeleteFailed, kOp, "", path, st.error()));
    }
    if (auto rm = root->RemoveTree(*rel); !rm) return Fail(NewError(kErrDeleteFailed, kOp, "", path, rm.error()));
    removed.push_back(path);
  }
  return removed;
}

Status BTTaskFiles::RemoveMetainfo(const Task& task) const {
  constexpr std::string_view kOp = "delete_task_metainfo";
  // A blank reference ends the call before the checkpoint is considered, so nothing is removed at
  // all.
  if (TrimSpace(task.MetainfoRef).empty()) return Ok();
  auto rel = OwnedRelativePath(metainfo_dir_, task.MetainfoRef);
  if (!rel) return Fail(rel.error());
  // The checkpoint goes first: if its removal fails, the metainfo file is still in place and the
  // whole call can be repeated.
  if (auto st = RemoveResumeState(task, "delete_task_resume_state", kErrDeleteFailed); !st) return st;
  auto root = RootDir::Open(metainfo_dir_);
  if (!root) {
    if (taskFileMissing(root.error())) return Ok();
    return Fail(NewError(kErrDeleteFailed, kOp, task.ID, task.MetainfoRef, root.error()));
  }
  if (auto st = root->RemoveFile(*rel); !st) {
    return Fail(NewError(kErrDeleteFailed, kOp, task.ID, task.MetainfoRef, st.error()));
  }
  return Ok();
}

// Failures to open or remove carry the caller's operation and code, so the same step can serve
// different commands. A checkpoint path that fails the ownership check keeps that check's own
// error.
Status BTTaskFiles::RemoveResumeState(const Task& task, std::string_view operation, std::string_view code) const {
  const std::string path = storage_->ResumePath(task);
  if (path.empty()) return Ok();
  auto rel = OwnedRelativePath(metainfo_dir_, path);
  if (!rel) return Fail(rel.error());
  auto root = RootDir::Open(metainfo_dir_);
  if (!root) {
    if (taskFileMissing(root.error())) return Ok();
    return Fail(NewError(code, operation, task.ID, path, root.error()));
  }
  if (auto st = root->RemoveFile(*rel); !st) return Fail(NewError(code, operation, task.ID, path, st.error()));
  return Ok();
}

}  // namespace qorv::torrent::detail
