#pragma once
// File access confined beneath an opened folder.
//
// A lexical ownership check followed by a later path-based action is a race:
// a folder swapped for a symbolic link in between redirects the action. So
// everything the BitTorrent code creates, writes, renames or deletes on a
// task's behalf goes through a RootDir: a folder opened once, below which
// every access is resolved relative to its descriptor with no symbolic link
// followed, the last component included, and never leaving it.
//
// Resolution uses openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where the
// kernel refuses openat2 (too old, or filtered by seccomp) it walks the path
// one component at a time with O_NOFOLLOW. Both refuse in the same way:
// a symbolic link met anywhere fails with ELOOP, a way out of the root with
// EXDEV. Relative paths must be lexically clean: "/"-separated components,
// none empty, "." or "..", no NUL; "" names the root itself. Anything else
// fails with EINVAL before the file system is touched.
//
// Errors are plain qorv::Errors carrying the errno as their code (the
// callers turn them into coded errors); IsPathEscape tells the two refusals
// above apart from ordinary failures.
//
// A RootDir is movable, not copyable; its methods are const and may be
// called from any thread at once (the descriptor is only read).

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qorv::torrent {


// How paths are resolved below the root.
enum class BeneathResolver {
  kAuto,  // openat2, falling back to the walk where the kernel refuses it
  kWalk,  // always the per-component O_NOFOLLOW walk
};

// A folder opened below which a name and the name's folder can be reached.
struct BeneathParent {
  UniqueFd dir;      // the folder holding the last component
  std::string name;  // the last component
};

enum class RenameMode { kReplace, kNoReplace };

class RootDir {
 public:
  // Opens the existing folder `path` (made absolute). Its last component
  // must not be a symbolic link (ELOOP); folders above it may be, since the
  // root itself is the user's choice.
  static Result<RootDir> Open(const std::string& path, BeneathResolver resolver = BeneathResolver::kAuto);
  // Creates `path` with any missing parents (`mode` for new folders), then
  // opens it like Open.
  static Result<RootDir> Create(const std::string& path, mode_t mode,
                                BeneathResolver resolver = BeneathResolver::kAuto);

  RootDir(RootDir&&) noexcept = default;
  RootDir& operator=(RootDir&&) noexcept = default;

  int fd() const { return fd_.get(); }
  // The absolute path the root was opened at (for messages).
  const std::string& path() const { return path_; }
  // path() joined with a relative path (for messages).
  std::string Display(std::string_view relative) const;

  // Opens `relative` with open(2) `flags` (O_NOFOLLOW and O_CLOEXEC are
  // added) and `mode` for O_CREAT.
  Result<UniqueFd> OpenAt(std::string_view relative, int flags, mode_t mode = 0) const;
  // Creates the missing folders of `relative` (`mode` for new ones) and
  // opens the last one.
  Result<UniqueFd> MakeDirs(std::string_view relative, mode_t mode) const;
  // Opens the folder that holds `relative`'s last component, creating the
  // missing folders on the way when `create_mode` is not 0. `relative` must
  // name something below the root (not "").
  Result<BeneathParent> OpenParent(std::string_view relative, mode_t create_mode = 0) const;

  // lstat of `relative`; the last component is not followed.
  Result<struct stat> Stat(std::string_view relative) const;
  // True when `relative` exists (a symbolic link counts, dangling or not);
  // false when it or a folder on the way is missing.
  Result<bool> Exists(std::string_view relative) const;
  // Reads a whole regular file, failing with EFBIG past `max_bytes`.
  Result<std::string> ReadFile(std::string_view relative, size_t max_bytes) const;

  // Removes `relative` and, for a folder, everything below it. Symbolic
  // links met are removed themselves, never followed; nothing outside the
  // root is touched. A missing target or parent is success. The root itself
  // cannot be removed (EINVAL).
  Status RemoveTree(std::string_view relative) const;
  // Removes one file or symbolic link (not a folder); missing is success.
  Status RemoveFile(std::string_view relative) const;
  // Renames `from` to `to`, both below the root; kNoReplace refuses an
  // existing target with EEXIST and no window.
  Status Rename(std::string_view from, std::string_view to, RenameMode mode) const;

  // Writes `relative` so that it holds either its old content or `data` in
  // full: a new temporary file ".bt-metainfo-<random>" in the same folder is
  // created exclusively, given `mode`, written and synced, renamed over the
  // target, and the folder is synced. Missing folders on the way are
  // created with `dir_mode`. On failure the temporary file is removed and an
  // existing target stays as it was.
  Status WriteFileAtomic(std::string_view relative, std::string_view data, mode_t mode,
                         mode_t dir_mode = 0700) const;

 private:
  RootDir(UniqueFd fd, std::string path, BeneathResolver resolver)
      : fd_(std::move(fd)), path_(std::move(path)), resolver_(resolver) {}

  UniqueFd fd_;
  std::string path_;
  BeneathResolver resolver_ = BeneathResolver::kAuto;
};

// True when err came from a refusal of the confinement: a symbolic link on
// the way (ELOOP) or a path leaving the root (EXDEV).
bool IsPathEscape(const Error& err);

// True when `relative` is lexically clean in the sense above ("" included).
bool IsCleanRelativePath(std::string_view relative);

}  // namespace qorv::torrent
