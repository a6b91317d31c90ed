#pragma once
// WakeOnCancel: the registration that wakes a condition-variable wait when
// its context is cancelled. The notify runs under the waiter's mutex, so a
// cancellation between the waiter's check and its sleep is not lost.
//
// Register before taking `mu`: a context that is already done runs the
// callback at once, on the registering thread, and the callback takes `mu`.
// Keep the registration until the wait ends; dropping it waits for a
// callback running on another thread.

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace qorv {

[[nodiscard]] inline Context::Registration WakeOnCancel(const ContextPtr& ctx, std::mutex& mu,
                                                        std::condition_variable& cv) {
  if (!ctx) return nullptr;
  return ctx->OnCancel([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

}  // namespace qorv
