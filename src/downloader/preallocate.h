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

#include "base/error.h"

namespace qorv::downloader {

// Whose file may stand at the path when a run prepares it.
enum class FileClaim {
  // The task has never created its file: the file is created exclusively,
  // and one already there (whoever put it there) is refused untouched.
  kNew,
  // The file is the task's own, made by an earlier run: it is reused.
  kOwn,
};

// Creates the parent folders (0755) and gives the file exactly `size`
// bytes. With kOwn, a file of that size already is left untouched, another
// one is cut or extended with its content below the new length kept; with
// kNew an existing path fails (code kAlreadyExists) and is left as it
// was.
// A size of 0 or less leaves an empty file.
Status PreAllocate(const std::string& path, int64_t size, FileClaim claim);

// Opens the target for a run that writes it from the first byte: kNew
// creates it exclusively (kAlreadyExists when something is there), kOwn
// creates or truncates it. Gives the descriptor, owned by the caller.
Result<int> CreateTargetFile(const std::string& path, FileClaim claim);

// The number of paths whose lock a call holds or waits for now (each is
// dropped when its last user leaves).
size_t PreallocationLocksInUse();

}  // namespace qorv::downloader
