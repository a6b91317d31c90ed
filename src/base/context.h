#pragma once
// Cancellation contexts for blocking operations.
//
// A Context is shared (ContextPtr) between the code that cancels and the code
// that waits. Cancelling a context cancels every child created from it;
// a deadline cancels it with ErrDeadlineExceeded. OnCancel registers a
// callback that runs once, on the cancelling thread (or at once when the
// context is already done); dropping the returned registration deregisters
// it and, like std::stop_callback, waits for a callback already running on
// another thread, so a callback may safely reference the registrant's state.
// All methods are thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace qorv {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;

  // The root: never cancelled, no deadline.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);
  static ContextPtr WithDeadline(const ContextPtr& parent,
                                 std::chrono::steady_clock::time_point deadline);

  // Cancels with ErrCanceled as Err() and Cause().
  void Cancel();
  // Cancels with Err() == ErrCanceled and the given Cause().
  void CancelWithCause(Error cause);

  bool Done() const { return source_.stop_requested(); }
  // ErrCanceled or ErrDeadlineExceeded once done; the empty error before.
  Error Err() const;
  // Why it was cancelled: the cause given to CancelWithCause, else Err().
  Error Cause() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return deadline_; }

  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;
  // Blocks until done or until `timeout` has passed; gives Done().
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;
  std::stop_token Token() const { return source_.get_token(); }

  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  void cancel(Error err, Error cause);

  std::stop_source source_;
  mutable std::mutex mu_;
  Error err_;    // guarded by mu_
  Error cause_;  // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  ContextPtr parent_;           // keeps the parent's state alive
  Registration parent_link_;    // cancels this when the parent is cancelled
};

// Gives ctx's error when it is done; lets loops write `if (auto e = CtxErr(ctx)) return Fail(e);`.
inline Error CtxErr(const ContextPtr& ctx) { return ctx ? ctx->Err() : Error(); }

}  // namespace qorv
