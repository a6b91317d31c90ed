#include "downloader/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/file_util.h"
#include "base/quote.h"
#include "downloader/content_encoding.h"

namespace qorv::downloader {

const Error ErrInsufficientDiskSpace = Error::New(ErrorCode::kDiskFull, "磁盘空间不足");

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

std::shared_mutex g_volume_mu;
VolumeFreeSpaceFunc g_volume_override;  // guarded by g_volume_mu

Result<int64_t> statvfsFreeSpace(const std::string& dir) {
  struct statvfs vs {};
  if (::statvfs(dir.c_str(), &vs) != 0) return Fail(Error::FromErrno(errno, "statvfs " + dir));
  const unsigned __int128 bytes = static_cast<unsigned __int128>(vs.f_bavail) * vs.f_frsize;
  if (bytes > static_cast<unsigned __int128>(kMaxInt64)) return kMaxInt64;
  return static_cast<int64_t>(bytes);
}

Result<int64_t> volumeFreeSpace(const std::string& dir) {
  {
    std::shared_lock lock(g_volume_mu);
    if (g_volume_override) return g_volume_override(dir);
  }
  return statvfsFreeSpace(dir);
}

DiskSpaceError payload(const std::string& path, int64_t required, int64_t available, int64_t reserve,
                       bool is_safety_reserve, Error cause = Error()) {
  DiskSpaceError e;
  e.Path = path;
  e.RequiredBytes = required;
  e.AvailableBytes = available;
  e.ReserveBytes = reserve;
  e.IsSafetyReserve = is_safety_reserve;
  e.Cause = std::move(cause);
  return e;
}

Status checkWith(const std::string& dir, int64_t required, bool reserve) {
  auto free = AvailableDiskSpace(dir);
  if (!free) return Fail(Wrapf("检查磁盘空间失败: {}", free.error()));
  if (required < 0) required = 0;
  if (!reserve) {
    if (*free >= required) return Ok();
    return Fail(MakeDiskSpaceError(payload(dir, required, *free, 0, false)));
  }
  if (required <= kMaxInt64 - kDiskSafetyReserveBytes && *free >= required + kDiskSafetyReserveBytes) {
    return Ok();
  }
  return Fail(MakeDiskSpaceError(payload(dir, required, *free, kDiskSafetyReserveBytes, true)));
}

}  // namespace

std::string DiskSpaceError::Message() const {
  const std::string path = Path.empty() ? "目标磁盘" : Path;
  if (AvailableBytes < 0) return fmt::format("磁盘空间不足: {} 无法继续写入，请清理磁盘或更换保存目录", path);
  if (RequiredBytes > 0 && IsSafetyReserve) {
    // The sum saturates: a requirement near the 64-bit limit still prints.
    const int64_t need =
        RequiredBytes > kMaxInt64 - ReserveBytes ? kMaxInt64 : RequiredBytes + ReserveBytes;
    return fmt::format("磁盘空间不足: {} 可用空间 {}，预计还需要 {}（含 {} 安全余量），请清理磁盘或更换保存目录", path,
                       formatBytes(AvailableBytes), formatBytes(need), formatBytes(ReserveBytes));
  }
  if (RequiredBytes > 0) {
    return fmt::format("磁盘空间不足: {} 可用空间 {}，预计还需要 {}，请清理磁盘或更换保存目录", path,
                       formatBytes(AvailableBytes), formatBytes(RequiredBytes));
  }
  return fmt::format("磁盘空间不足: {} 可用空间 {}，低于 {} 安全余量，请清理磁盘或更换保存目录", path,
                     formatBytes(AvailableBytes), formatBytes(ReserveBytes));
}

Error MakeDiskSpaceError(DiskSpaceError payload) {
  std::string message = payload.Message();
  std::vector<Error> causes{ErrInsufficientDiskSpace};
  if (payload.Cause) causes.push_back(payload.Cause);
  return Error::Typed<DiskSpaceError>(ErrorCode::kDiskFull, std::move(payload), std::move(message), std::move(causes));
}

Result<std::string> diskProbePath(const std::string& path) {
  if (path.empty()) return Fail(Error::New("路径不能为空"));
  std::string current = CleanPath(path);
  while (true) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return current;
      return DirName(current);
    }
    const int err = errno;
    if (err != ENOENT) return Fail(Error::FromErrno(err, "stat " + current));
    std::string parent = DirName(current);
    if (parent == current) return Fail(Error::FromErrno(err, "stat " + current));
    current = std::move(parent);
  }
}

Result<int64_t> AvailableDiskSpace(const std::string& path) {
  auto dir = diskProbePath(path);
  if (!dir) return Fail(dir.error());
  return volumeFreeSpace(*dir);
}

Status EnsureAvailableDiskSpace(const std::string& dir, int64_t required) {
  return checkWith(dir, required, false);
}

Status EnsureAvailableDiskSpaceWithReserve(const std::string& dir, int64_t required) {
  return checkWith(dir, required, true);
}

Status EnsureDiskSafetyReserve(const std::string& dir) {
  auto free = AvailableDiskSpace(dir);
  if (!free) return Fail(Wrapf("检查磁盘空间失败: {}", free.error()));
  if (*free >= kDiskSafetyReserveBytes) return Ok();
  return Fail(MakeDiskSpaceError(payload(dir, 0, *free, kDiskSafetyReserveBytes, true)));
}

int64_t RemainingTaskBytes(const DownloadTask* task) {
  if (!task || task->TotalSize <= 0 || HasNonIdentityContentEncoding(task->ContentEncoding)) return 0;
  const int64_t downloaded = std::max<int64_t>(task->Downloaded.load(), 0);
  const int64_t remaining = task->TotalSize - downloaded;
  return remaining > 0 ? remaining : 0;
}

Status EnsureTaskDiskSpace(const DownloadTask* task) {
  if (!task) return Ok();
  return EnsureAvailableDiskSpaceWithReserve(DirName(task->Path), RemainingTaskBytes(task));
}

bool IsDiskSpaceError(const Error& err) { return err.Has(ErrorCode::kDiskFull); }

Error NormalizeDiskSpaceError(const std::string& path, const Error& err) {
  if (!err) return err;
  if (err.As<DiskSpaceError>() != nullptr || !IsDiskSpaceError(err)) return err;
  int64_t free = -1;
  if (!path.empty()) {
    if (auto got = AvailableDiskSpace(DirName(path))) free = *got;
  }
  // A write failure names the reserve without requiring it on top.
  return MakeDiskSpaceError(payload(path, 0, free, kDiskSafetyReserveBytes, false, err));
}

std::string formatBytes(int64_t n) {
  if (n < 0) return "未知";
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n);
  for (const char* unit : kUnits) {
    v /= 1024;
    if (v < 1024) return fmt::format("{:.1f} {}", v, unit);
  }
  return fmt::format("{:.1f} EB", v / 1024);
}

ScopedVolumeFreeSpace::ScopedVolumeFreeSpace(VolumeFreeSpaceFunc fn) {
  std::unique_lock lock(g_volume_mu);
  previous_ = std::move(g_volume_override);
  g_volume_override = std::move(fn);
}

ScopedVolumeFreeSpace::~ScopedVolumeFreeSpace() {
  std::unique_lock lock(g_volume_mu);
  g_volume_override = std::move(previous_);
}

}  // namespace qorv::downloader
