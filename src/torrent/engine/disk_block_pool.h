#pragma once
// DiskBlockPool: the 16 KiB buffers of one session's disk back-end: a
// block read for a peer (handed to libtorrent in a disk_buffer_holder and
// given back through free_disk_buffer) and a block queued for writing (the
// caller's buffer is only valid during async_write). Freed blocks are kept
// for reuse up to kMaxIdleBlocks. Thread-safe.

#include <cstddef>
#include <mutex>
#include <vector>

namespace qorv::torrent::detail {

class DiskBlockPool {
 public:
  static constexpr int kBlockSize = 16384;  // libtorrent's block size
  // 4 MiB kept warm: enough for the default write queue and a read burst.
  static constexpr size_t kMaxIdleBlocks = 256;

  DiskBlockPool() = default;
  ~DiskBlockPool();
  DiskBlockPool(const DiskBlockPool&) = delete;
  DiskBlockPool& operator=(const DiskBlockPool&) = delete;

  char* Allocate();
  void Free(char* block);
  int InUse() const;

 private:
  mutable std::mutex mu_;
  // ---- Guarded by mu_. ----
  std::vector<char*> idle_;
  int in_use_ = 0;
};

}  // namespace qorv::torrent::detail
