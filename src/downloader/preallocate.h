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

// Creates the parent folders (0755) and gives the file exactly `size`
// bytes: a file of that size already is left untouched, another one is cut
// or extended with its content below the new length kept. A size of 0 or
// less leaves an empty file.
Status PreAllocate(const std::string& path, int64_t size);

// The number of paths whose lock a call holds or waits for now (each is
// dropped when its last user leaves).
size_t PreallocationLocksInUse();

}  // namespace qorv::downloader
