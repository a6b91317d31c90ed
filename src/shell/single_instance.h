#pragma once
// The program's own locks between processes.
//
// Keeps a GUI and a headless instance (or two headless ones) from running
// at once, since they would share the settings file, the task database and
// the servers' ports. Two locks work together:
// - Lock ("qorv_go_<name>.lock" and the wake-up socket "qorv_go_<name>.sock"
//   in a folder only the user can write: $XDG_RUNTIME_DIR, else a 0700
//   folder of the user's own under the temporary folder, so another user
//   can neither pre-create them nor take the lock away). Its socket lets a
//   second launch wake the first one.
// - FolderLock ("qorv_data.lock" inside the data folder itself). The
//   runtime folder differs between two processes of one user when only one
//   of them has $XDG_RUNTIME_DIR (cron, `env -i`); the data folder does
//   not, so this is the lock that really keeps two instances off one task
//   database. Taken before anything in the data folder is opened.
//
// Both are taken once at start-up and kept for the life of the process
// (an flock goes with the process). Lock owns one thread that accepts
// wake-up connections; it is joined when the Lock is destroyed. Any thread
// may wait for wake-ups.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace qorv::shell {

// The error text when another instance holds the lock, and the sentinel
// error of that refusal (test it with Is).
inline constexpr const char* kAlreadyRunning = "应用已在运行";
extern const Error ErrAlreadyRunning;

class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Waits up to `timeout` for a pending wake-up signal and consumes it.
  // Wake-ups that arrive while one is pending merge into it.
  bool WaitActivation(std::chrono::milliseconds timeout);
  // Wake-up connections accepted from this user's processes so far.
  int WakeUpsReceived() const;

  const std::string& LockPath() const { return lock_path_; }
  const std::string& SocketPath() const { return socket_path_; }

 private:
  friend Result<std::unique_ptr<Lock>> TryLock(const std::string& name, bool notify);
  Lock() = default;
  void acceptLoop();

  int fd_ = -1;  // the locked file; the advisory lock lives while it is open
  std::string lock_path_;
  std::string socket_path_;
  int listen_fd_ = -1;  // set before the accept thread starts
  std::atomic<bool> closing_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_: the one-slot wake-up queue
  int received_ = 0;      // guarded by mu_
  std::thread accept_;    // joined by the destructor
};

// An exclusive advisory lock on a file inside a folder.
class FolderLock {
 public:
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<FolderLock>> LockDataFolder(const std::string& dir);
  FolderLock() = default;
  int fd_ = -1;
  std::string path_;
};

// The lock file's name inside the data folder. DO NOT CHANGE: every
// version of the program must meet at the same file.
inline constexpr const char* kDataFolderLockName = "qorv_data.lock";

// The folder that holds the lock and socket files; created 0700 when
// missing, and refused when it is not a real folder owned by this user with
// no access for others. An $XDG_RUNTIME_DIR that does not exist, or a
// temporary folder that does not exist, is an error that names it.
Result<std::string> RuntimeDir();

// Takes the lock `name`. Errors: ErrAlreadyRunning when another process holds
// it, "无法打开锁文件: %w" when the lock file cannot be opened. With notify
// set, a refused call asks the holder to wake up.
Result<std::unique_ptr<Lock>> TryLock(const std::string& name, bool notify);

// Takes the lock of the data folder `dir` (which must exist). Errors:
// ErrAlreadyRunning when another process holds it, "无法打开锁文件: %w" when
// the file cannot be opened (a link in its place is not followed).
Result<std::unique_ptr<FolderLock>> LockDataFolder(const std::string& dir);

}  // namespace qorv::shell
