/*
 * Recycles fixed-size buffers through a last-in, first-out idle list under one mutex, using the
 * heap only when that list is empty or full.
 */
#include "torrent/engine/disk_block_pool.h"

namespace qorv::torrent::detail {

DiskBlockPool::~DiskBlockPool() {
  for (char* b : idle_) delete[] b;
}

char* DiskBlockPool::Allocate() {
  {
    std::lock_guard lock(mu_);
    ++in_use_;
    if (!idle_.empty()) {
      char* b = idle_.back();
      idle_.pop_back();
      return b;
    }
  }
  return new char[kBlockSize];
}

void DiskBlockPool::Free(char* block) {
  if (!block) return;
  {
    std::lock_guard lock(mu_);
    --in_use_;
    if (idle_.size() < kMaxIdleBlocks) {
      idle_.push_back(block);
      return;
    }
  }
  // Past the idle cap; released after unlocking so other threads need not wait.
  delete[] block;
}

int DiskBlockPool::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

}  // namespace qorv::torrent::detail
