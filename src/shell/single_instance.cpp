#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/logger.h"

namespace qorv::shell {

namespace {

constexpr const char* kFilePrefix = "qorv_go_";
// Back-off after a failed accept, so a permanent failure cannot spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(200);

std::string tempBase() {
  const char* t = std::getenv("TMPDIR");
  std::string base = (t && *t) ? t : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// A folder is private when it is a real folder (not a symbolic link) owned by
// us that nobody else can write to.
Status checkPrivateDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, dir));
  if (st.st_uid != ::geteuid()) return Fail(Error::FromErrno(EPERM, dir + " belongs to another user"));
  if ((st.st_mode & 0022) != 0) return Fail(Error::FromErrno(EPERM, dir + " is writable by others"));
  return Ok();
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenUnix(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

const Error ErrAlreadyRunning = Error::New(kAlreadyRunning);

Result<std::string> RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    std::string dir = xdg;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // A folder that is named but missing is a broken environment, reported
    // as such; one that exists but is not ours alone (after su, say) gives
    // way to our own folder below.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      return Fail(Error::FromErrno(ENOENT, "XDG_RUNTIME_DIR " + dir));
    }
    if (checkPrivateDir(dir)) return dir;
  }
  std::string dir = fmt::format("{}/qorv-{}", tempBase(), ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    // Most often $TMPDIR names a folder that is missing: say so.
    const char* t = std::getenv("TMPDIR");
    if (err == ENOENT && t && *t) return Fail(Error::FromErrno(ENOENT, "TMPDIR " + tempBase()));
    return Fail(Error::FromErrno(err, "mkdir " + dir));
  }
  if (auto st = checkPrivateDir(dir); !st) return Fail(st.error());
  return dir;
}

Lock::~Lock() {
  closing_ = true;
  // Wakes the accept thread, which then closes the socket and ends.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool Lock::WaitActivation(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

int Lock::WakeUpsReceived() const {
  std::lock_guard lock(mu_);
  return received_;
}

void Lock::acceptLoop() {
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (closing_) {
      if (c >= 0) ::close(c);
      ::close(listen_fd_);
      return;
    }
    if (c < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(kAcceptRetryDelay);
      continue;
    }
    // Only our own user's processes may wake us; others are dropped.
    bool same_user = peerIsSameUser(c);
    ::close(c);
    if (!same_user) continue;
    std::lock_guard lock(mu_);
    ++received_;
    pending_ = true;
    cv_.notify_all();
  }
}

namespace {
// Opens `path` for locking, never through a link, and takes the lock.
Result<int> openAndLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Wrapf("无法打开锁文件: {}", Error::FromErrno(errno, "open " + path)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Fail(ErrAlreadyRunning);
  }
  // The holder's process id, for a person looking at the file.
  if (::ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(::getpid());
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return fd;
}

void wakeHolder(const std::string& sock_path) {
  int c = connectUnix(sock_path);
  if (c < 0) return;
  // The first instance may close before reading; MSG_NOSIGNAL turns that
  // into EPIPE here instead of killing this process.
  (void)!::send(c, "activate", 8, MSG_NOSIGNAL);
  ::close(c);
  Logf("[SingleInstance] 已通知第一实例唤醒窗口");
}
}  // namespace

Result<std::unique_ptr<Lock>> TryLock(const std::string& name, bool notify) {
  auto dir = RuntimeDir();
  if (!dir) return Fail(Wrapf("无法打开锁文件: {}", dir.error()));
  std::string lock_path = fmt::format("{}/{}{}.lock", *dir, kFilePrefix, name);
  std::string sock_path = fmt::format("{}/{}{}.sock", *dir, kFilePrefix, name);

  auto fd = openAndLock(lock_path);
  if (!fd) {
    if (notify && fd.error().Is(ErrAlreadyRunning)) wakeHolder(sock_path);
    return Fail(fd.error());
  }

  std::unique_ptr<Lock> lock(new Lock());
  lock->fd_ = *fd;
  lock->lock_path_ = lock_path;
  lock->socket_path_ = sock_path;
  ::unlink(sock_path.c_str());
  lock->listen_fd_ = listenUnix(sock_path);
  if (lock->listen_fd_ >= 0) lock->accept_ = std::thread([raw = lock.get()] { raw->acceptLoop(); });
  return lock;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FolderLock>> LockDataFolder(const std::string& dir) {
  std::string path = fmt::format("{}/{}", dir, kDataFolderLockName);
  auto fd = openAndLock(path);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<FolderLock> lock(new FolderLock());
  lock->fd_ = *fd;
  lock->path_ = std::move(path);
  return lock;
}

}  // namespace qorv::shell
