#pragma once
// DoneSignal: a completion signal closed once by the work it belongs to and
// awaited by anyone (shutdown, pause, delete). Closing twice is harmless.
// Thread-safe; shared (std::shared_ptr) between the work and its waiters.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace qorv::manager {

class DoneSignal {
 public:
  void Close() {
    ContextPtr ctx;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
      ctx = ctx_;
    }
    // Outside mu_: cancelling runs the context's callbacks.
    if (ctx) ctx->Cancel();
  }
  // A context that is cancelled when the signal closes (already cancelled
  // once it has), for waits that take a context such as Clock::Sleep.
  ContextPtr CancelContext() {
    std::lock_guard lock(mu_);
    if (!ctx_) {
      ctx_ = Context::WithCancel(Context::Background());
      if (closed_) ctx_->Cancel();
    }
    return ctx_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }
  // Gives true when the signal closed within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  ContextPtr ctx_;       // guarded by mu_; made on first request
};

using DoneSignalPtr = std::shared_ptr<DoneSignal>;

}  // namespace qorv::manager
