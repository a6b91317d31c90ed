#pragma once
// The file-level operations on a data file's two forms (final and .part):
// which form is active, whether a task has data yet, making a file writable,
// flushing a file without a cached handle, materialising and truncating a
// completed .part, empty final files, demoting every final file before a
// full verification, and undoing renames after a failed promotion or
// demotion. All paths resolve below the task's data root (data_root.h).
//
// Nothing here locks or caches: every call looks at the file system afresh.
// Errors are plain (callers wrap them); platform errors are passed on, joined
// with a close error where a file is closed after a failure.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "torrent/storage/detail/data_root.h"
#include "torrent/storage/detail/store_file.h"

namespace qorv::torrent::detail {

struct ActiveForm {
  std::string path;  // the part path, the final path, or "" when neither exists
  bool present = false;
  bool final = false;
};

// The file's form on disk; both forms at once fail with
// "final 与 .part 同时存在: %s".
Result<ActiveForm> ActiveTaskDataFilePath(const StoreFile& file);

// True when no selected, non-padding, non-empty file has a form on disk;
// any such file in both forms fails.
Result<bool> TaskDataFilesAbsent(const std::vector<StoreFile>& files);

// Adds owner read and write to the file's permission bits (set-id and
// sticky bits are dropped).
Status MakeTaskDataPathWritable(std::string_view path, const StoreFile& file);

// Opens the active form of a selected, non-padding file read-write, flushes
// it to stable storage and closes it; nothing to do without a form.
Status SyncTaskDataFileUncached(const StoreFile& file);

// Creates the .part of a completed file that was never written: exactly
// `length` zero bytes, synced. The .part must not exist yet.
Status MaterializeVerifiedZeroPart(const StoreFile& file);

// Cuts a completed .part to `length` and syncs it.
Status TruncateAndSyncCompletedPart(const StoreFile& file);

// Leaves an empty file of length 0 as an empty final file.
Status EnsureZeroLengthFinalFile(const StoreFile& file);

// Renames every selected, non-empty file from final to .part before a full
// verification, all or nothing: nothing is renamed when any file has both
// forms, and a failed rename undoes the earlier ones.
Status DemoteUnverifiedTaskFiles(const std::vector<StoreFile>& files, const RenameFn& rename);

// The undo of renames, last file first, never stopping early; each failure
// is wrapped and the result is their join (empty when all went back).
Error RollbackPromotedFiles(const RenameFn& rename, const std::vector<const StoreFile*>& files);
Error RollbackDemotedFiles(const RenameFn& rename, const std::vector<const StoreFile*>& files);

// The confined rename as a RenameFn.
RenameFn ConfinedRename();

// fsync(2) as a Status.
Status SyncFd(int fd, std::string_view path);

}  // namespace qorv::torrent::detail
