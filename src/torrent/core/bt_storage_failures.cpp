/*
 * Passes storage errors from reporting threads to a receiver through a mutex-guarded queue. Send
 * and Close change the state under the lock and wake the waiters, while TryReceive and Wait take
 * the oldest entry. Errors queued before Close are still delivered; later ones are dropped.
 */
#include "torrent/core/bt_storage_failures.h"

#include <utility>

#include "base/cancel_wake.h"

namespace qorv::torrent {

void StorageFailureQueue::Send(Error err) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  pending_.push_back(std::move(err));
  cv_.notify_all();
}

void StorageFailureQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<Error> StorageFailureQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  Error err = std::move(pending_.front());
  pending_.pop_front();
  return err;
}

std::optional<Error> StorageFailureQueue::Wait(const ContextPtr& ctx) {
  // Declared before the lock, so its destructor runs after mu_ has been released.
  const Context::Registration wake = WakeOnCancel(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || closed_ || (ctx && ctx->Done()); });
  // A queued error wins over closure and cancellation, so even a finished context still receives
  // it.
  if (pending_.empty()) return std::nullopt;
  Error err = std::move(pending_.front());
  pending_.pop_front();
  return err;
}

}  // namespace qorv::torrent
