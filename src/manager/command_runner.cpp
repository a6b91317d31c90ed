#include "manager/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace qorv::manager {
namespace {

// How often children without a pidfd are looked at again.
constexpr int kPollFallbackMs = 100;

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open
// without C linkage for C++.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The attributes and file actions of one spawn, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int Prepare() {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int r = ::posix_spawnattr_setsigmask(&attr_, &none); r != 0) return r;
    if (int r = ::posix_spawnattr_setsigdefault(&attr_, &all); r != 0) return r;
    if (int r = ::posix_spawnattr_setpgroup(&attr_, 0); r != 0) return r;
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    if (int r = ::posix_spawnattr_setflags(&attr_, flags); r != 0) return r;
    return ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace

SpawnedCommandRunner::SpawnedCommandRunner() {
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_fds_[0] = wake_fds_[1] = -1;  // the reaper then looks on its fallback period
  }
}

SpawnedCommandRunner::~SpawnedCommandRunner() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  if (reaper_.joinable()) reaper_.join();
  std::lock_guard lock(mu_);
  reapEnded();
  for (const Child& c : children_) {
    if (c.pidfd >= 0) ::close(c.pidfd);
  }
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

Status SpawnedCommandRunner::Start(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv);
  if (!pid) return Fail(pid.error());
  return Ok();
}

Result<pid_t> SpawnedCommandRunner::Spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return Fail(Error::New("启动命令失败: 命令为空"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  if (int r = setup.Prepare(); r != 0) return Fail(Error::FromErrno(r, "启动 " + argv.front() + " 失败"));
  pid_t pid = -1;
  if (int r = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ); r != 0) {
    return Fail(Error::FromErrno(r, "启动 " + argv.front() + " 失败"));
  }
  // The child stays unreaped until the reaper collects it, so its id cannot
  // be reused before the pidfd is opened.
  const int pidfd = openPidfd(pid);
  {
    std::lock_guard lock(mu_);
    children_.push_back(Child{pid, pidfd});
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reapLoop(); });
  }
  wake();
  return pid;
}

size_t SpawnedCommandRunner::Running() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

bool SpawnedCommandRunner::WaitAllReaped(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return reaped_.wait_for(lock, timeout, [this] { return children_.empty(); });
}

void SpawnedCommandRunner::wake() {
  if (wake_fds_[1] < 0) return;
  const char b = 1;
  (void)!::write(wake_fds_[1], &b, 1);  // a full pipe already wakes the reaper
}

void SpawnedCommandRunner::reapEnded() {
  std::erase_if(children_, [](const Child& c) {
    int status = 0;
    const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    // ECHILD: someone else collected it (or SIGCHLD is ignored); either way
    // it is gone.
    const bool gone = r == c.pid || (r < 0 && errno == ECHILD);
    if (gone && c.pidfd >= 0) ::close(c.pidfd);
    return gone;
  });
}

void SpawnedCommandRunner::reapLoop() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      reapEnded();
      reaped_.notify_all();
      if (stopping_) return;
      fds.clear();
      if (wake_fds_[0] >= 0) fds.push_back(pollfd{wake_fds_[0], POLLIN, 0});
      for (const Child& c : children_) {
        if (c.pidfd >= 0) {
          fds.push_back(pollfd{c.pidfd, POLLIN, 0});
        } else {
          timeout = kPollFallbackMs;
        }
      }
      if (wake_fds_[0] < 0) timeout = kPollFallbackMs;
    }
    // The pidfds stay open while polled: only this thread closes them.
    (void)::poll(fds.data(), fds.size(), timeout);
    if (wake_fds_[0] >= 0) {
      char buf[64];
      while (::read(wake_fds_[0], buf, sizeof(buf)) > 0) {
      }
    }
  }
}

}  // namespace qorv::manager
