#pragma once
// The data-file handle cache of one piece store.
//
// One slot (FileRuntime) per data file. Every positioned read or write takes
// a handle from the cache with Acquire and gives it back when its lease ends.
// The first use opens the file in the right form and mode: a write creates
// or opens the .part read-write at exactly the file's length and refuses a
// file that still has its final form; a read opens a final file read-only
// and a .part read-write, and finds "not present" when neither exists. Idle
// handles are closed when a task has 128 open (a soft bound: nothing busy is
// ever closed, so the count may pass it while every handle is in use; the
// release that leaves the cache above its bound closes idle handles until it
// is back at the bound, so no more than the bound stay open at rest).
// Release and SyncAndClose take a file's handle out of the cache before it
// is promoted, demoted or the store closes; only dirty handles are flushed.
//
// Threads: Acquire runs concurrently from the store's readers and writers
// (under the store's lock in shared mode); Release, SyncAndClose and
// CloseIdle run under the store's lock held exclusively. Lock order: the
// store's lock, then mu_, then the file's slot lock, then (eviction only)
// one other file's slot lock at a time. The fast path takes only the file's
// slot lock, so I/O on different files and on different pieces of one file
// runs in parallel on shared handles.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "torrent/storage/detail/store_file.h"

namespace qorv::torrent::detail {

class HandleCache;

// One hand-out of a cached handle; the lease gives it back when it ends
// (exactly once, never taking `users` below 0). Move-only.
class HandleLease {
 public:
  HandleLease(HandleCache* cache, FileRuntime* runtime, int fd) : cache_(cache), runtime_(runtime), fd_(fd) {}
  HandleLease(HandleLease&& other) noexcept : cache_(other.cache_), runtime_(other.runtime_), fd_(other.fd_) {
    other.runtime_ = nullptr;
  }
  HandleLease& operator=(HandleLease&& other) noexcept {
    if (this != &other) {
      Release();
      cache_ = other.cache_;
      runtime_ = other.runtime_;
      fd_ = other.fd_;
      other.runtime_ = nullptr;
    }
    return *this;
  }
  HandleLease(const HandleLease&) = delete;
  ~HandleLease() { Release(); }

  int fd() const { return fd_; }
  void Release();

 private:
  HandleCache* cache_;
  FileRuntime* runtime_;
  int fd_;
};

class HandleCache {
 public:
  static constexpr int64_t kDefaultMaxOpenHandles = 128;

  // `files` is the store's file list; it outlives the cache. A bound of 0
  // or less means 128.
  HandleCache(std::vector<StoreFile>* files, int64_t max_open_handles);

  // A handle on the file for one positioned read or write. nullopt (no
  // error) only for a read of a file with neither form on disk.
  Result<std::optional<HandleLease>> Acquire(StoreFile& file, bool for_write);
  // Takes the file's handle out of the cache and closes it (flushed first
  // when asked and dirty, validated against its path). Fails without
  // change while a read or write holds it.
  Status Release(StoreFile& file, bool flush);
  // Makes the file's data durable and leaves it without a cached handle:
  // a cached handle is released with a flush; otherwise the active form is
  // opened, flushed and closed.
  Status SyncAndClose(StoreFile& file);
  // Releases the file's handle with a flush when one is cached; leaves a
  // file without a handle alone.
  Status CloseCached(StoreFile& file);

  int64_t OpenHandles() const { return open_handles_.load(std::memory_order_relaxed); }
  int64_t MaxOpenHandles() const { return max_open_handles_; }
  struct OpenFile {
    int index = 0;
    bool writable = false;
    std::chrono::steady_clock::time_point last_use;
  };
  std::vector<OpenFile> OpenFiles() const;

 private:
  friend class HandleLease;

  Result<std::optional<HandleLease>> handOutLocked(FileRuntime& rt, bool for_write);
  // Closes one idle handle (not the file at `skip_index`) when the cache is
  // at its bound; true in `evicted` when it found one.
  Status evictIdleLocked(int skip_index, bool* evicted = nullptr);
  // Called when a lease leaves its handle idle.
  void trimIdle();
  Result<UniqueFd> openForWriteLocked(StoreFile& file);
  Result<UniqueFd> openForReadLocked(StoreFile& file, const std::string& path, bool final);

  std::vector<StoreFile>* const files_;
  const int64_t max_open_handles_;
  mutable std::mutex mu_;     // serialises opening, eviction and release
  std::atomic<int64_t> open_handles_ = 0;  // written under mu_
  int64_t evict_cursor_ = 0;  // guarded by mu_
};

// Flushes (when asked and dirty), validates against `path` and closes a
// handle that has left the cache; the close is always attempted.
Status FinalizeTaskDataFileHandle(UniqueFd fd, const std::string& path, bool dirty, bool flush,
                                  const StoreFile& file);

}  // namespace qorv::torrent::detail
