#include "downloader/preallocate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "base/file_util.h"

namespace qorv::downloader {

namespace {

constexpr mode_t kFileMode = 0666;  // narrowed by the process's umask
constexpr mode_t kDirMode = 0755;

Error errnoError(std::string_view op, const std::string& path) {
  const int e = errno;
  return Error::FromErrno(e, fmt::format("{} {}", op, path));
}

}  // namespace

std::mutex& getOrCreateLock(const std::string& path) {
  static std::mutex map_mu;
  static auto* locks = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(map_mu);
  auto& slot = (*locks)[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Status PreAllocate(const std::string& path, int64_t size) {
  std::lock_guard path_lock(getOrCreateLock(path));
  if (auto st = MakeDirs(DirName(path), kDirMode); !st) return st;

  if (size > 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return Ok();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return Fail(errnoError("open", path));
    Status result = Ok();
    if (::ftruncate(fd, size) != 0) result = Fail(errnoError("truncate", path));
    ::close(fd);  // the length is set; a failing close changes nothing
    return result;
  }

  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(errnoError("open", path));
  if (::close(fd) != 0) return Fail(errnoError("close", path));
  return Ok();
}

}  // namespace qorv::downloader
