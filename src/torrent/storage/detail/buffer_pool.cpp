/*
 * Get reuses the most recently returned idle buffer or allocates one, and the lease's destructor
 * hands it to put, which frees it when the pool is full.
 */
#include "torrent/storage/detail/buffer_pool.h"

namespace qorv::torrent::detail {

BufferPool& BufferPool::Shared() {
  static BufferPool pool;
  return pool;
}

BufferPool::Lease BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto buf = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(buf));
    }
  }
  // Allocated outside the lock and left uninitialised; a reused buffer likewise holds old bytes.
  return Lease(this, std::make_unique_for_overwrite<char[]>(kBufferSize));
}

void BufferPool::put(std::unique_ptr<char[]> buf) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleBuffers) idle_.push_back(std::move(buf));
}

size_t BufferPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace qorv::torrent::detail
