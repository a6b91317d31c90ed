#pragma once
// CommandRunner: starts a desktop helper program (xdg-open) and does not
// wait for it. The open actions (open_actions.h) go through this interface
// so tests can record the argument vectors instead of starting anything.
//
// SpawnedCommandRunner is the real one: posix_spawnp with an argument
// vector (never a shell, so a path is only ever one argument), standard
// input from /dev/null, an empty signal mask and default signal handlers in
// the child (the GUI's signal watcher blocks SIGINT/SIGTERM in its threads,
// and an application started by xdg-open would inherit that), and a process
// group of its own (a Ctrl-C meant for a terminal-started Qorv does not
// reach the opened application).
//
// Every child is reaped: one reaper thread, started with the first child,
// waits on a pidfd per child (or, where the kernel has none, looks again
// every 100 ms while such a child runs) and collects its exit status, so no
// zombie is left behind however long the program runs. The destructor stops
// and joins the thread; a child still running then is not killed (it is the
// user's application) and is reaped by init once this process ends.
//
// Threads: Start may be called from any thread; one mutex guards the list
// of running children.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace qorv::manager {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts argv[0], found through the search path, with `argv` and returns
  // without waiting. The error is only the failure to start it (for
  // example when the program is not installed).
  virtual Status Start(const std::vector<std::string>& argv) = 0;
};

class SpawnedCommandRunner : public CommandRunner {
 public:
  SpawnedCommandRunner();
  ~SpawnedCommandRunner() override;
  SpawnedCommandRunner(const SpawnedCommandRunner&) = delete;
  SpawnedCommandRunner& operator=(const SpawnedCommandRunner&) = delete;

  Status Start(const std::vector<std::string>& argv) override;
  // Start, giving the child's process id.
  Result<pid_t> Spawn(const std::vector<std::string>& argv);
  // Children started and not yet reaped.
  size_t Running() const;
  // Waits until every child has been reaped; false on time-out.
  bool WaitAllReaped(std::chrono::milliseconds timeout) const;

 private:
  struct Child {
    pid_t pid = -1;
    int pidfd = -1;  // -1 when the kernel offers none
  };
  void reapLoop();
  // Collects the children that have ended; caller holds mu_.
  void reapEnded();
  void wake();

  // ---- set at construction ----
  int wake_fds_[2] = {-1, -1};  // a pipe that interrupts the reaper's poll

  // ---- guarded by mu_ ----
  mutable std::mutex mu_;
  mutable std::condition_variable reaped_;
  std::vector<Child> children_;
  bool stopping_ = false;
  std::thread reaper_;  // started with the first child, joined by the destructor
};

}  // namespace qorv::manager
