#pragma once
// File helpers over POSIX calls. Errors keep the errno as their code.

#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace qorv {

Result<std::string> ReadFile(const std::string& path);

// Writes `data` so that `path` holds either its old content or the new
// content in full, never a mix: a temporary file in the same folder is
// written, synced, given `mode`, renamed over the target, and the folder is
// synced.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Syncs the folder that holds `path`, so that a file created or renamed in
// it survives a crash.
Status SyncParentFolder(const std::string& path);

// mkdir -p with the given mode for each created folder.
Status MakeDirs(const std::string& path, mode_t mode = 0755);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// The lexical clean of a slash path, as Go's path/filepath.Clean: repeated
// and trailing separators, "." elements and resolvable ".." elements go
// away; ".." above the root of an absolute path is dropped; an empty result
// is ".". Symbolic links are not looked at.
std::string CleanPath(std::string_view path);
// `path` made absolute against the process's working directory, then
// cleaned. Fails only when the working directory cannot be read.
Result<std::string> AbsPath(std::string_view path);

}  // namespace qorv
