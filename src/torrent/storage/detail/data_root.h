#pragma once
// The confined data root of a task and the guarded file-system actions on
// its data files.
//
// Every file operation on a task's data goes through one DataRoot, a folder
// handle on the save root below which names are resolved without following
// symbolic links and without leaving it (RootDir of the task core). On top
// of it a data file has exactly two names, its final name and its part name;
// any other path is refused before the disk is touched. The functions here
// keep no state and take no lock: callers serialise what needs it under the
// piece store's lock. Errors are plain errors with the texts below (callers
// wrap them into coded errors); a coded error of the owned-path check
// (BT_PATH_ESCAPE, BT_INVALID_PATH) passes through unchanged.
//
// A DataRoot is used from many workers at once. Close() is not: the storage
// front calls it once nobody uses the root any more.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "torrent/core/root_dir.h"
#include "torrent/storage/detail/store_file.h"

namespace qorv::torrent::detail {

class DataRoot {
 public:
  // Test seam: runs after the root and its "." handle are open and before
  // the second look at the path, where a swap of the folder is caught.
  struct OpenHooks {
    std::function<void()> before_identity_check;
  };

  // Opens the save root `path` (absolute and clean). Refuses a path that is
  // a symbolic link or not a folder ("任务数据根目录不是普通目录: %s") and a
  // folder swapped while it was opened ("任务数据根目录在打开期间发生替换: %s").
  // Nothing is left open on failure.
  static Result<std::unique_ptr<DataRoot>> Open(const std::string& path, const OpenHooks& hooks = {});

  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  const std::string& path() const { return path_; }
  // The confined handle; null once closed.
  const RootDir* dir() const { return dir_ ? &*dir_ : nullptr; }
  Status Close();

 private:
  DataRoot(RootDir dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}

  std::optional<RootDir> dir_;
  std::string path_;
};

// The relative path of `target` below `root` once the target has passed the
// owned-path check.
Result<std::string> TaskDataRelativePath(std::string_view root, std::string_view target);

// The name inside the root of `path`, which must be the file's final path
// or its part path once made absolute and clean; anything else fails with
// "任务存储拒绝未映射的数据路径: %s".
Result<std::string> DataFileName(const StoreFile& file, std::string_view path);

// Creates the folders above the file's final name inside the root (0755).
Status EnsureTaskDataParent(const StoreFile& file);

// Whether `path` (one of the file's two names) holds a regular file: not
// present without error when nothing is there, "任务数据路径不是普通文件: %s"
// for a link, folder, device, pipe or socket.
Result<FileState> RegularFileState(std::string_view path, const StoreFile& file);

// Opens one of the file's two names with open(2) `flags` (0666 for a new
// file) and proves the handle is the file that was meant. O_TRUNC is
// refused: a caller truncates through the handle once it is validated.
Result<UniqueFd> OpenRegularTaskDataFile(const StoreFile& file, std::string_view path, int flags);

// Checks that `fd` is the regular file now named `path` inside the root.
Status ValidateOpenRegularTaskDataFile(const StoreFile& file, std::string_view path, int fd);

// Renames between the file's two names: refuses a missing source and an
// existing target (never replaced), checks the target afterwards and undoes
// a rename it cannot confirm.
Status RenameTaskDataFile(const StoreFile& file, std::string_view from, std::string_view to);

// The piece store's rename: a replacement when one is installed (tests
// inject faults with it), else RenameTaskDataFile.
using RenameFn = std::function<Status(const StoreFile& file, const std::string& from, const std::string& to)>;

// Closes `fd`, giving close(2)'s failure as an error.
Status CloseFd(UniqueFd& fd);

}  // namespace qorv::torrent::detail
