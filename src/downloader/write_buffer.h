#pragma once
// A chunk worker's write cache: collects small writes that follow each other
// in the file and writes them with one positional write.
//
// A WriteBuffer belongs to one worker of one run (it comes from the
// GlobalCachePool, or is made unpooled); the pool may flush it from another
// thread when the budget shrinks, so every operation holds the buffer's own
// lock. It holds the run's shared DownloadFile, never a descriptor number:
// a buffer that outlives its run fails its writes with "file already
// closed" instead of writing into another file.
//
// Bytes written through WriteAt are in the file only after a flush
// returned; callers count them as confirmed only then.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "downloader/download_file.h"

namespace qorv::downloader {

class GlobalCachePool;

// "写缓存已关闭": WriteAt and Flush of a closed buffer.
extern const Error ErrWriteCacheClosed;

class WriteBuffer {
 public:
  // An unpooled buffer of `capacity` bytes over `file`.
  WriteBuffer(FilePtr file, int64_t capacity);
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  // Takes `data` destined for file offset `offset`. Writes shorter than half
  // the capacity are copied and stay pending; longer ones flush what is
  // pending and go straight to the file. Gives the bytes accepted.
  WriteResult WriteAt(std::string_view data, int64_t offset);
  // Writes the pending bytes, then `data` at `offset` straight from the
  // caller's memory: WriteAt followed by Flush without copying `data`.
  // Gives the bytes of `data` written; on failure what was pending before
  // stays pending unless it was written.
  WriteResult WriteNow(std::string_view data, int64_t offset);
  // Writes the pending bytes; on failure they stay pending.
  Status Flush();
  // Drops the pending bytes (never written, never to be counted).
  void Discard();
  // Flushes, then closes and (pooled) returns the memory to the pool. A
  // failed flush leaves the buffer open, registered and counted. Closing a
  // closed buffer succeeds.
  Status Close();
  int64_t CacheCap() const { return buf_cap_; }
  const std::string& Key() const { return key_; }

 private:
  friend class GlobalCachePool;
  WriteBuffer(std::weak_ptr<GlobalCachePool> pool, std::string key, FilePtr file, int64_t capacity);
  Status flush();  // caller holds mu_
  // Marks the buffer closed and drops its memory and file; caller holds mu_.
  void closeLocked();

  // Set at construction.
  const std::weak_ptr<GlobalCachePool> pool_;  // empty for an unpooled buffer
  const std::string key_;                      // "<task id>_<worker index>"
  const int64_t buf_cap_;

  mutable std::mutex mu_;
  FilePtr file_;              // guarded by mu_; dropped at close
  std::unique_ptr<char[]> buffer_;  // guarded by mu_; buf_cap_ bytes, never read before written
  int64_t buf_start_ = 0;     // guarded by mu_: file offset of buffer_[0]
  int64_t buf_size_ = 0;      // guarded by mu_: pending bytes
  bool closed_ = false;       // guarded by mu_
};

using WriteBufferPtr = std::shared_ptr<WriteBuffer>;

}  // namespace qorv::downloader
