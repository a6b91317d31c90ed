#pragma once
// Reusable 1 MiB buffers for copying pieces out to a hasher, so hashing a
// torrent does not allocate per piece. One pool per process, made on first
// use; thread-safe. A buffer goes back to the pool when its lease ends; at
// most kMaxIdleBuffers are kept idle.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qorv::torrent::detail {

class BufferPool {
 public:
  static constexpr size_t kBufferSize = 1048576;  // 1 MiB
  static constexpr size_t kMaxIdleBuffers = 16;

  class Lease {
   public:
    Lease(BufferPool* pool, std::unique_ptr<char[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buf_) pool_->put(std::move(buf_));
    }
    std::span<char> Bytes() { return {buf_.get(), kBufferSize}; }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> buf_;
  };

  static BufferPool& Shared();
  Lease Get();
  size_t Idle() const;

 private:
  void put(std::unique_ptr<char[]> buf);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;  // guarded by mu_
};

}  // namespace qorv::torrent::detail
