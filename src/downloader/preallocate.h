#pragma once
// Prepares the target file of a segmented run: created or resized to its
// final length before any worker writes.
//
// Calls for the same path are serialised by a per-path lock that lives
// while some call uses it; different paths run in parallel. Safe from any
// thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::downloader {

// Whose file may stand at the path when a run prepares it.
enum class FileClaim {
  // The task has never created its file: the file is created exclusively,
  // and one already there is refused untouched, unless it carries the
  // task's own tag (see kOwnerAttribute).
  kNew,
  // The file is the task's own, made by an earlier run: it is reused.
  kOwn,
};

// The extended attribute a file created under kNew carries: the id of the
// task that created it. A run killed after creating its file but before
// the task's record said so finds its own file there on the next start;
// the tag tells it from a file someone else put at the path. Where the
// file system keeps no user attributes, such a file is refused as any
// other.
inline constexpr char kOwnerAttribute[] = "user.qorv.task";

// Creates the parent folders (0755) and gives the file exactly `size`
// bytes. With kOwn, a file of that size already is left untouched, another
// one is cut or extended with its content below the new length kept; with
// kNew the file is created exclusively and tagged with `owner`, and an
// existing path fails (code kAlreadyExists) and is left as it was, unless
// it carries the tag `owner` (it is then taken as kOwn).
// A size of 0 or less leaves an empty file.
Status PreAllocate(const std::string& path, int64_t size, FileClaim claim, std::string_view owner = {});

// Opens the target for a run that writes it from the first byte: kNew
// creates it exclusively and tags it with `owner` (kAlreadyExists when a
// file without that tag is there), kOwn creates or truncates it. Gives the
// descriptor, owned by the caller.
Result<int> CreateTargetFile(const std::string& path, FileClaim claim, std::string_view owner = {});

// The number of paths whose lock a call holds or waits for now (each is
// dropped when its last user leaves).
size_t PreallocationLocksInUse();

}  // namespace qorv::downloader
