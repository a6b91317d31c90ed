#include "downloader/preallocate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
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

// The per-path locks of the calls running now: an entry is made by the
// first caller of a path and dropped by its last, so the map holds only
// the paths being prepared.
class PathLocks {
  struct Entry {
    std::mutex mu;
    int users = 0;  // guarded by PathLocks::mu_
  };

 public:
  static PathLocks& Get() {
    static PathLocks* const locks = new PathLocks();  // used until the process ends
    return *locks;
  }

  // Holds the path's lock for its scope.
  class Held {
   public:
    Held(PathLocks& owner, const std::string& path) : owner_(owner), path_(path), entry_(owner.enter(path)) {
      entry_->mu.lock();
    }
    ~Held() {
      entry_->mu.unlock();
      owner_.leave(path_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    PathLocks& owner_;
    const std::string path_;
    Entry* const entry_;
  };

  size_t InUse() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  Entry* enter(const std::string& path) {
    std::lock_guard lock(mu_);
    auto& slot = entries_[path];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    return slot.get();
  }
  void leave(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;  // guarded by mu_
};

}  // namespace

size_t PreallocationLocksInUse() { return PathLocks::Get().InUse(); }

Status PreAllocate(const std::string& path, int64_t size) {
  PathLocks::Held path_lock(PathLocks::Get(), path);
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
