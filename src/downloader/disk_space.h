#pragma once
// Free-space checks before and while writing, and the one typed error that
// every disk-full failure of the operating system becomes.
//
// The checks keep a safety reserve of 64 MiB free on the target volume. All
// functions are stateless and safe from any thread; a check is one path walk
// and one volume query, with no cache. They run at a task's creation and
// start and when a run fails; the writes of a run are admitted by the
// file's DiskSpaceBudget (disk_space_budget.h), which runs one every few MiB.
//
// Tests replace the volume query with ScopedVolumeFreeSpace to provoke a full
// disk; the path walk stays real.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "downloader/download_task.h"

namespace qorv::downloader {

// Kept free on every target volume: 64 MiB.
inline constexpr int64_t kDiskSafetyReserveBytes = 67108864;

// The payload of a disk-space error (Error::Typed<DiskSpaceError>). Every
// such error has ErrorCode::kDiskFull, matches ErrInsufficientDiskSpace (Is)
// and keeps Cause, the platform error, among its causes.
struct DiskSpaceError {
  std::string Path;            // the measured directory, or the file whose write failed
  int64_t RequiredBytes = 0;   // without the reserve; 0 when only the reserve was required
  int64_t AvailableBytes = -1; // -1: unknown
  int64_t ReserveBytes = 0;
  bool IsSafetyReserve = false;  // the reserve was required on top of RequiredBytes
  Error Cause{};                 // the recognised platform error; empty for checks before writing

  std::string Message() const;
};

// "磁盘空间不足": the identity every DiskSpaceError matches. Never returned
// by itself.
extern const Error ErrInsufficientDiskSpace;

// Builds the error value for a payload.
Error MakeDiskSpaceError(DiskSpaceError payload);

// Free bytes of the volume that holds `path` or its nearest existing
// ancestor.
Result<int64_t> AvailableDiskSpace(const std::string& path);

Status EnsureAvailableDiskSpace(const std::string& dir, int64_t required);
Status EnsureAvailableDiskSpaceWithReserve(const std::string& dir, int64_t required);
Status EnsureDiskSafetyReserve(const std::string& dir);
// The task's directory must hold its remaining bytes plus the reserve.
Status EnsureTaskDiskSpace(const DownloadTask* task);
inline Status EnsureTaskDiskSpace(const TaskPtr& task) { return EnsureTaskDiskSpace(task.get()); }
// Bytes still to write; 0 for an unknown size or a compressed body. Reads
// the task without its lock: call it while no worker of the task runs.
int64_t RemainingTaskBytes(const DownloadTask* task);

// A disk-full failure of a write, sync or close becomes a DiskSpaceError
// with the error as Cause; anything else (and an error that already holds a
// DiskSpaceError) is returned unchanged.
Error NormalizeDiskSpaceError(const std::string& path, const Error& err);
// Whether the error, or any of its causes, is a full disk: ENOSPC or EDQUOT
// from the system (whatever the language of its text) or a refused
// free-space check. Decided by code only.
bool IsDiskSpaceError(const Error& err);

// Internal helpers.
Result<std::string> diskProbePath(const std::string& path);
std::string formatBytes(int64_t n);

// The volume query: free bytes available to an unprivileged user in `dir`
// (an existing directory).
using VolumeFreeSpaceFunc = std::function<Result<int64_t>(const std::string& dir)>;

// Replaces the volume query for the lifetime of the object (tests). Not
// nestable across threads: install it before the threads that check start.
class ScopedVolumeFreeSpace {
 public:
  explicit ScopedVolumeFreeSpace(VolumeFreeSpaceFunc fn);
  ~ScopedVolumeFreeSpace();
  ScopedVolumeFreeSpace(const ScopedVolumeFreeSpace&) = delete;
  ScopedVolumeFreeSpace& operator=(const ScopedVolumeFreeSpace&) = delete;

 private:
  VolumeFreeSpaceFunc previous_;
};

}  // namespace qorv::downloader
