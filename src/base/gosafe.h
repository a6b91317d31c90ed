#pragma once
// Panic-safe background tasks.
//
// RunSafe runs a function on the calling thread and turns an escaping
// exception into the error "<name> panic: <what>" plus the log line
// "[Panic] <what>\n<stack>"; the process lives on. GoSafe does the same on a
// new detached thread. TaskGroup starts named tasks and waits for all of
// them (the shutdown paths await their workers this way).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace qorv {

Status RunSafe(const std::string& name, const std::function<void()>& fn);
Status RunSafe(const std::string& name, const std::function<Status()>& fn);

// Starts fn on a detached thread under RunSafe. `on_error`, when given,
// receives the panic error.
void GoSafe(std::string name, std::function<void()> fn,
            std::function<void(const Error&)> on_error = nullptr);

// Tasks started through Go are awaited by Wait. Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::string name, std::function<void()> fn);
  void Wait();
  int Running() const;

 private:
  // Shared with the task threads, which may still unlock after Wait returns.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qorv
