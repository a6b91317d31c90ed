#pragma once
// Path safety and the path manifest.
//
// Names and paths inside a torrent come from strangers: none reaches the
// file system before it passes SanitizePathComponent or
// SanitizeRelativePath. BuildPathManifest plans a new task's layout (a
// content root unique in the save folder, unique file paths below it, the
// delete manifest). ValidateOwnedPath is the lexical ownership test with a
// look at the folders on the way; it plans, it does not protect an action
// taken later: every action itself goes through RootDir (root_dir.h).
//
// The reserved device names and the Windows-flavoured rules are deliberate:
// a task's files may be copied to or shared with such file systems.
// Everything here is pure apart from the look-ups of the exists tests and
// the ownership walk; safe from any thread.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_util.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// Longest path component, in bytes.
inline constexpr size_t kMaxPathComponentBytes = 240;
// Numeric suffixes " (1)" .. " (9999)" tried for a name that is taken.
inline constexpr int kMaxNameSuffixAttempts = 9999;

// One selected file handed to the manifest builder.
struct FileSpec {
  int Index = 0;
  std::string Path{};      // as the torrent names it
  int64_t Size = 0;
  std::string Priority{};  // empty means "normal"
};

// The planned on-disk layout of a new task.
struct PathManifest {
  std::string SaveRoot{};     // absolute, clean
  std::string ContentRoot{};  // absolute, directly inside SaveRoot
  std::vector<File> Files{};
  DeleteManifest Manifest{};
};

// Answers whether an absolute path is taken.
using PathExistsFunc = std::function<Result<bool>(const std::string& path)>;

// The paths reserved while one torrent's file paths are made unique: keys
// (canonicalPathKey) of file paths and their ".part" twins, and of the
// folders those lie in. One per torrent; not shared.
struct PathReservations {
  std::set<std::string> files{};
  std::set<std::string> folders{};
};

// One name made safe as a single path component (BT_INVALID_PATH,
// "sanitize_component").
Result<std::string> SanitizePathComponent(std::string_view text);
// A torrent's file path made a safe relative path, "/"-joined
// (BT_INVALID_PATH or BT_PATH_ESCAPE, "sanitize_relative_path").
Result<std::string> SanitizeRelativePath(std::string_view text);

// Plans a task's layout. `exists` may be empty (PathExists is used then).
Result<PathManifest> BuildPathManifest(std::string_view save_root, std::string_view name,
                                       bool multi_file, const std::vector<FileSpec>& specs,
                                       const PathExistsFunc& exists = {});

Status ValidateDeleteManifest(int version, std::string_view data_root,
                              const std::vector<std::string>& data_paths);
// A stored task's manifest checked against the task itself.
Status ValidateTaskDeleteManifest(const Task* task);

// No error when `target` lies strictly inside `root` (both made absolute
// and clean) and no existing folder from the root down to the target's
// parent is a symbolic link; the walk ends well at the first missing one.
Status ValidateOwnedPath(std::string_view root, std::string_view target);
// `target` relative to `root`, "/"-joined, once ValidateOwnedPath accepts
// it: the form RootDir's calls take for a path planned by this file.
Result<std::string> OwnedRelativePath(std::string_view root, std::string_view target);
// root joined with a relative path, checked by ValidateOwnedPath.
Result<std::string> SecureJoin(std::string_view root, std::string_view relative);

// The parts of the manifest builder, also used by the metadata builder.
Result<std::string> UniqueContentRoot(std::string_view root, std::string_view name, bool multi_file,
                                      const PathExistsFunc& exists);
Result<std::string> ReserveRelativePath(std::string_view relative, PathReservations& reserved);
std::string AddNumericSuffix(std::string_view name, int n, bool keep_extension);
// The longest prefix of at most n bytes that is valid UTF-8.
std::string TruncateUTF8(std::string_view text, int64_t n);
// The clean path, lower-cased: paths differing only in case collide.
std::string CanonicalPathKey(std::string_view path);
// lstat: a path exists also as a dangling link; missing is false.
Result<bool> PathExists(const std::string& path);

// Lexical helpers (POSIX forms of clean and absolute paths): base's.
using qorv::AbsPath;
using qorv::CleanPath;

}  // namespace qorv::torrent
