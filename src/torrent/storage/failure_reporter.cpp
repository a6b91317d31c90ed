/*
 * Passes a task's storage errors from the worker threads that hit them to the thread that watches
 * the task. A reporter gives each error the storage code and keeps the first one under its own
 * lock. It then puts that error in a one-slot channel, where a receiver takes it by polling or by
 * a timed wait.
 */
#include "torrent/storage/failure_reporter.h"

#include "torrent/core/error.h"

namespace qorv::torrent {

std::optional<Error> FailureChannel::TryReceive() {
  std::lock_guard lock(mu_);
  // Moving out of an optional leaves it engaged, so the reset is what empties the slot; without it
  // the next receive would return a hollow error.
  std::optional<Error> out = std::move(slot_);
  slot_.reset();
  return out;
}

std::optional<Error> FailureChannel::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a failure sent earlier returns at once, and a
  // timeout returns nullopt.
  cv_.wait_for(lock, timeout, [&] { return slot_.has_value(); });
  std::optional<Error> out = std::move(slot_);
  slot_.reset();
  return out;
}

void FailureChannel::send(Error err) {
  {
    std::lock_guard lock(mu_);
    slot_ = std::move(err);
  }
  cv_.notify_all();
}

FailureReporter::FailureReporter(std::string task_id) : task_id_(std::move(task_id)) {}

namespace {
Error wrapStorageFailure(std::string_view task_id, std::string_view operation, std::string_view path,
                         const Error& err) {
  // Keeps the operation and path recorded where the error was first coded.
  if (HasErrorCode(err, kErrStorage)) return err;
  return NewError(kErrStorage, operation, task_id, path, err);
}
}  // namespace

Error FailureReporter::Report(std::string_view operation, std::string_view path, const Error& err) {
  if (!err) return Error();
  Error wrapped = wrapStorageFailure(task_id_, operation, path, err);
  // Decided under the lock, so of two racing reports exactly one sends.
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!failure_) {
      failure_ = wrapped;
      first = true;
    }
  }
  // The channel holds one failure and only the first is ever sent, so the
  // send never waits.
  if (first) channel_->send(wrapped);
  return wrapped;
}

Error FailureReporter::TerminalFailure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

Error ReportStorageFailure(FailureReporter* reporter, std::string_view task_id,
                           std::string_view operation, std::string_view path, const Error& err) {
  if (reporter) return reporter->Report(operation, path, err);
  if (!err) return Error();
  return wrapStorageFailure(task_id, operation, path, err);
}

}  // namespace qorv::torrent
