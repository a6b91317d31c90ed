#pragma once
// The process-wide write-cache pool.
//
// The pool holds a byte budget (the disk_cache_size setting in MiB, clamped
// to 0..4096 and raised to at least 64) that caps the memory of every
// WriteBuffer of every running task together. A run asks it for one buffer
// per chunk worker; a worker that gets none writes straight to the file.
// The download task manager creates the pool at start-up
// (InitGlobalCachePool) and changes its budget when the settings change.
//
// Thread-safe. The pool's lock and a buffer's lock are never held together:
// a buffer's release takes the buffer's lock first and the pool's after
// releasing it, and shrinking the budget flushes buffers only after the
// pool's lock is released. The registry holds the buffers; a buffer refers
// back to its pool weakly, so replacing the pool never leaves a cycle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "downloader/download_file.h"
#include "downloader/write_buffer.h"

namespace qorv::downloader {

class GlobalCachePool : public std::enable_shared_from_this<GlobalCachePool> {
 public:
  // A smaller buffer is not worth the copy.
  static constexpr int64_t kMinBufferBytes = 64 * 1024;
  static constexpr int64_t kMinBudgetMB = 64;
  static constexpr int64_t kMaxBudgetMB = 4096;

  // A pool with the budget rule applied to `mib`.
  static std::shared_ptr<GlobalCachePool> New(int64_t mib);

  // Changes the budget. A smaller budget flushes every registered buffer at
  // once but takes no memory back: later acquisitions see the new budget.
  void UpdateTotalSize(int64_t mib);

  struct Stats {
    int64_t used_mb = 0;   // rounded down
    int64_t total_mb = 0;  // rounded down
  };
  Stats GetStats() const;
  int64_t TotalBytes() const { return total_size_.load(); }
  int64_t UsedBytes() const { return used_size_.load(); }

  // The buffer of worker `worker` of task `task_id` over `file`, of up to
  // `desired` bytes (at least 64 KiB); null when less than 64 KiB of the
  // budget is free. A buffer already registered for the same task, worker
  // and file is returned as it is.
  WriteBufferPtr AcquireBuffer(const std::string& task_id, int worker, const FilePtr& file,
                               int64_t desired);

  GlobalCachePool(const GlobalCachePool&) = delete;
  GlobalCachePool& operator=(const GlobalCachePool&) = delete;

 private:
  friend class WriteBuffer;
  explicit GlobalCachePool(int64_t budget_bytes);
  // Flushes, closes and unregisters `buffer` (reached through its Close).
  Status releaseBuffer(const std::string& key, WriteBuffer* buffer);
  void tryReduceUsage();

  struct Entry {
    WriteBufferPtr buffer;
    std::weak_ptr<DownloadFile> file;  // identity of the file it was made for
  };

  std::atomic<int64_t> total_size_;
  std::atomic<int64_t> used_size_{0};  // written under mu_ (write), read anywhere
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> buffers_;  // guarded by mu_
};

using CachePoolPtr = std::shared_ptr<GlobalCachePool>;

// The budget in bytes for a setting in MiB.
int64_t cachePoolBudgetBytes(int64_t mib);

// Creates the process-wide pool, replacing any earlier one.
void InitGlobalCachePool(int64_t mib);
// The process-wide pool; null before InitGlobalCachePool.
CachePoolPtr GetGlobalCachePool();

// The buffer size a run asks for per worker: 80 % of the budget shared among
// the workers, within 256 KiB..1 MiB; 256 KiB for a budget of 0.
int64_t desiredWriteCachePerWorker(int64_t budget_mib, int64_t workers);

}  // namespace qorv::downloader
