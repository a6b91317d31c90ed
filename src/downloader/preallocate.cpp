#include "downloader/preallocate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// True when the file at `path` carries `owner` as its creator's tag.
bool taggedBy(const std::string& path, std::string_view owner) {
  if (owner.empty()) return false;
  std::string tag(owner.size() + 1, '\0');
  // Not through a link: a link is never a task's own file.
  const ssize_t n = ::lgetxattr(path.c_str(), kOwnerAttribute, tag.data(), tag.size());
  return n == static_cast<ssize_t>(owner.size()) && std::string_view(tag.data(), owner.size()) == owner;
}

// Opens the path for writing under the claim's rule. An existing file met
// by a new task's exclusive create is named as such: the user must move it
// or choose another name, and nothing of it was changed.
Result<int> openClaimed(const std::string& path, FileClaim& claim, std::string_view owner, int extra_flags) {
  if (claim == FileClaim::kNew && taggedBy(path, owner)) {
    // The file this task created before its record could say so; a link
    // put in its place meanwhile is not followed.
    claim = FileClaim::kOwn;
    extra_flags |= O_NOFOLLOW;
  }
  const int exclusive = claim == FileClaim::kNew ? O_EXCL : 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | exclusive | extra_flags, kFileMode);
  if (fd >= 0) {
    // The tag is a best effort: without it a crash before the task's
    // record is stored only costs the user a refusal they can act on.
    if (claim == FileClaim::kNew && !owner.empty()) {
      (void)::fsetxattr(fd, kOwnerAttribute, owner.data(), owner.size(), 0);
    }
    return fd;
  }
  if (errno == EEXIST && claim == FileClaim::kNew) {
    Error cause = errnoError("open", path);
    return Fail(Error::Wrap(ErrorCode::kAlreadyExists,
                            fmt::format("目标文件已存在且不是本任务创建的，为免覆盖未写入: {}；请移走该文件或换一个文件名后重试", path),
                            std::vector<Error>{std::move(cause)}));
  }
  return Fail(errnoError("open", path));
}

}  // namespace

size_t PreallocationLocksInUse() { return PathLocks::Get().InUse(); }

Status PreAllocate(const std::string& path, int64_t size, FileClaim claim, std::string_view owner) {
  PathLocks::Held path_lock(PathLocks::Get(), path);
  if (auto st = MakeDirs(DirName(path), kDirMode); !st) return st;

  if (size > 0 && (claim == FileClaim::kOwn || taggedBy(path, owner))) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return Ok();
  }
  auto fd = openClaimed(path, claim, owner, size > 0 ? 0 : O_TRUNC);
  if (!fd) return Fail(fd.error());
  Status result = Ok();
  if (size > 0 && ::ftruncate(*fd, size) != 0) result = Fail(errnoError("truncate", path));
  // With the length set, a failing close changes nothing; an empty file's
  // close is all there is to report.
  if (::close(*fd) != 0 && size <= 0) result = Fail(errnoError("close", path));
  return result;
}

Result<int> CreateTargetFile(const std::string& path, FileClaim claim, std::string_view owner) {
  return openClaimed(path, claim, owner, O_TRUNC);
}

}  // namespace qorv::downloader
