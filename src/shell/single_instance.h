#pragma once
// The program's own lock between processes.
//
// Keeps a GUI and a headless instance (or two headless ones) from running
// at once, since they would share the settings file, the task database and
// the servers' ports. The holder keeps an exclusive advisory lock on
// "qorv_go_<name>.lock" and listens on "qorv_go_<name>.sock" for wake-up
// connections. Both files live in a folder only the user can write
// ($XDG_RUNTIME_DIR, else a 0700 folder of the user's own under the
// temporary folder), so another user can neither pre-create them nor take
// the lock away.
//
// TryLock is called once at start-up; the returned Lock is kept for the
// life of the process (the lock goes with the process). One background
// thread accepts wake-up connections; Activations() may be read from any
// thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace qorv::shell {

// The error text when another instance holds the lock.
inline constexpr const char* kAlreadyRunning = "应用已在运行";

class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Waits up to `timeout` for a pending wake-up signal and consumes it.
  // Wake-ups that arrive while one is pending merge into it.
  bool WaitActivation(std::chrono::milliseconds timeout);

  const std::string& LockPath() const { return lock_path_; }
  const std::string& SocketPath() const { return socket_path_; }

 private:
  friend Result<std::unique_ptr<Lock>> TryLock(const std::string& name, bool notify);
  // Shared with the accept thread, which may outlive the Lock object.
  struct State {
    int listen_fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;  // guarded by mu: the one-slot wake-up queue
    std::atomic<bool> closing{false};
  };
  Lock() = default;
  static void acceptLoop(std::shared_ptr<State> st);

  int fd_ = -1;  // the locked file; the advisory lock lives while it is open
  std::string lock_path_;
  std::string socket_path_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The folder that holds the lock and socket files; created 0700 when
// missing, and refused when it is not a real folder owned by this user with
// no access for others.
Result<std::string> RuntimeDir();

// Takes the lock `name`. Errors: kAlreadyRunning when another process holds
// it, "无法打开锁文件: %w" when the lock file cannot be opened. With notify
// set, a refused call asks the holder to wake up.
Result<std::unique_ptr<Lock>> TryLock(const std::string& name, bool notify);

}  // namespace qorv::shell
