#pragma once
// The storage failures of one task.
//
// Every failure on the engine's path of a task's storage (reads, writes,
// marks, syncs, checkpoint saves) goes through the task's FailureReporter:
// it becomes one coded BT_STORAGE_ERROR (an error that already carries that
// code anywhere in its chain is kept as it is), the first one is kept as the
// task's terminal failure and is signalled once on the FailureChannel, which
// the task core polls while the execution runs. Later failures are wrapped
// and returned but neither kept nor signalled.
//
// Both classes are thread-safe: engine workers report at once, the task
// core receives from its own thread. The storage front owns the reporter;
// the channel is shared with whoever waits on it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::torrent {

// A channel of capacity 1 that carries a task's terminal storage failure.
class FailureChannel {
 public:
  // Takes the failure when one has been sent; never waits.
  std::optional<Error> TryReceive();
  // Takes the failure, waiting at most `timeout` for it.
  std::optional<Error> WaitFor(std::chrono::nanoseconds timeout);

 private:
  friend class FailureReporter;
  void send(Error err);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> slot_;  // guarded by mu_
};

class FailureReporter {
 public:
  explicit FailureReporter(std::string task_id);

  // Wraps `err` as BT_STORAGE_ERROR {operation, task id, path, err} unless
  // it already carries that code; the first failure ever reported is kept
  // and sent on the channel. An empty err gives an empty error.
  Error Report(std::string_view operation, std::string_view path, const Error& err);
  // The first reported failure; empty while there is none.
  Error TerminalFailure() const;
  const std::shared_ptr<FailureChannel>& Failures() const { return channel_; }
  const std::string& TaskID() const { return task_id_; }

 private:
  const std::string task_id_;
  const std::shared_ptr<FailureChannel> channel_ = std::make_shared<FailureChannel>();
  mutable std::mutex mu_;
  Error failure_;  // guarded by mu_
};

// Report through `reporter` when there is one; otherwise wrap the same way
// without keeping anything (a store built without a reporter).
Error ReportStorageFailure(FailureReporter* reporter, std::string_view task_id,
                           std::string_view operation, std::string_view path, const Error& err);

}  // namespace qorv::torrent
