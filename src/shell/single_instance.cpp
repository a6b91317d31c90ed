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

Result<std::string> RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    std::string dir = xdg;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (checkPrivateDir(dir)) return dir;
  }
  std::string dir = fmt::format("{}/qorv-{}", tempBase(), ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir " + dir));
  }
  if (auto st = checkPrivateDir(dir); !st) return Fail(st.error());
  return dir;
}

Lock::~Lock() {
  state_->closing = true;
  // Wakes the accept thread, which then closes the socket and ends.
  if (state_->listen_fd >= 0) ::shutdown(state_->listen_fd, SHUT_RDWR);
  if (fd_ >= 0) ::close(fd_);
}

bool Lock::WaitActivation(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [this] { return state_->pending; })) return false;
  state_->pending = false;
  return true;
}

void Lock::acceptLoop(std::shared_ptr<State> st) {
  for (;;) {
    int c = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (st->closing) {
      if (c >= 0) ::close(c);
      ::close(st->listen_fd);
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
    std::lock_guard lock(st->mu);
    st->pending = true;
    st->cv.notify_all();
  }
}

Result<std::unique_ptr<Lock>> TryLock(const std::string& name, bool notify) {
  auto dir = RuntimeDir();
  if (!dir) return Fail(Wrapf("无法打开锁文件: {}", dir.error()));
  std::string lock_path = fmt::format("{}/{}{}.lock", *dir, kFilePrefix, name);
  std::string sock_path = fmt::format("{}/{}{}.sock", *dir, kFilePrefix, name);

  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Wrapf("无法打开锁文件: {}", Error::FromErrno(errno, "open " + lock_path)));

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    if (notify) {
      int c = connectUnix(sock_path);
      if (c >= 0) {
        // The first instance may close before reading; MSG_NOSIGNAL turns
        // that into EPIPE here instead of killing this process.
        (void)!::send(c, "activate", 8, MSG_NOSIGNAL);
        ::close(c);
        Logf("[SingleInstance] 已通知第一实例唤醒窗口");
      }
    }
    return Fail(Error::New(kAlreadyRunning));
  }

  if (::ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(::getpid());
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }

  std::unique_ptr<Lock> lock(new Lock());
  lock->fd_ = fd;
  lock->lock_path_ = lock_path;
  lock->socket_path_ = sock_path;
  ::unlink(sock_path.c_str());
  lock->state_->listen_fd = listenUnix(sock_path);
  if (lock->state_->listen_fd >= 0) {
    std::thread(&Lock::acceptLoop, lock->state_).detach();
  }
  return lock;
}

}  // namespace qorv::shell
