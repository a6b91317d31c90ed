#include "downloader/write_buffer.h"

#include <algorithm>
#include <cstring>

#include "downloader/cache_pool.h"
#include "downloader/disk_space.h"

namespace qorv::downloader {

const Error ErrWriteCacheClosed = Error::New("写缓存已关闭");

WriteBuffer::WriteBuffer(FilePtr file, int64_t capacity)
    : WriteBuffer(std::weak_ptr<GlobalCachePool>(), std::string(), std::move(file), capacity) {}

WriteBuffer::WriteBuffer(std::weak_ptr<GlobalCachePool> pool, std::string key, FilePtr file,
                         int64_t capacity)
    : pool_(std::move(pool)),
      key_(std::move(key)),
      buf_cap_(std::max<int64_t>(capacity, 0)),
      file_(std::move(file)),
      buffer_(std::make_unique_for_overwrite<char[]>(static_cast<size_t>(buf_cap_))) {}

Status WriteBuffer::flush() {
  if (buf_size_ == 0) return Ok();
  if (!file_) return Fail(Error::New("写缓存目标文件不可用"));
  WriteResult res = file_->WriteAt(std::string_view(buffer_.get(), static_cast<size_t>(buf_size_)), buf_start_);
  if (!res.ok() && !res.err.Is(ErrShortWrite)) {
    return Fail(Wrapf("写入文件失败: {}", NormalizeDiskSpaceError(file_->Path(), res.err)));
  }
  if (res.n != buf_size_) return Fail(ErrShortWrite);
  buf_start_ = 0;
  buf_size_ = 0;
  return Ok();
}

WriteResult WriteBuffer::WriteAt(std::string_view data, int64_t offset) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, ErrWriteCacheClosed};
  if (data.empty()) return {};
  const auto len = static_cast<int64_t>(data.size());
  if (buf_size_ > 0 && offset != buf_start_ + buf_size_) {
    if (auto st = flush(); !st) return {0, st.error()};
    buf_start_ = offset;
  }

  if (len < buf_cap_ / 2) {
    if (buf_size_ == 0) buf_start_ = offset;
    int64_t copied = 0;
    while (copied < len) {
      if (buf_size_ == buf_cap_) {
        if (auto st = flush(); !st) return {copied, st.error()};
        buf_start_ = offset + copied;
      }
      const int64_t n = std::min(len - copied, buf_cap_ - buf_size_);
      std::memcpy(buffer_.get() + buf_size_, data.data() + copied, static_cast<size_t>(n));
      buf_size_ += n;
      copied += n;
    }
    return {len, Error()};
  }

  if (auto st = flush(); !st) return {0, st.error()};
  if (!file_) return {0, Error::New("写缓存目标文件不可用")};
  WriteResult res = file_->WriteAt(data, offset);
  if (!res.ok() && !res.err.Is(ErrShortWrite)) {
    return {0, Wrapf("直接写入文件失败: {}", NormalizeDiskSpaceError(file_->Path(), res.err))};
  }
  if (res.n != len) return {res.n, ErrShortWrite};
  buf_start_ = offset + res.n;
  return {res.n, Error()};
}

WriteResult WriteBuffer::WriteNow(std::string_view data, int64_t offset) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, ErrWriteCacheClosed};
  if (auto st = flush(); !st) return {0, st.error()};
  if (data.empty()) return {};
  if (!file_) return {0, Error::New("写缓存目标文件不可用")};
  const auto len = static_cast<int64_t>(data.size());
  WriteResult res = file_->WriteAt(data, offset);
  if (!res.ok() && !res.err.Is(ErrShortWrite)) {
    return {0, Wrapf("直接写入文件失败: {}", NormalizeDiskSpaceError(file_->Path(), res.err))};
  }
  if (res.n != len) return {res.n, ErrShortWrite};
  return {res.n, Error()};
}

Status WriteBuffer::Flush() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrWriteCacheClosed);
  return flush();
}

void WriteBuffer::Discard() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  buf_start_ = 0;
  buf_size_ = 0;
}

void WriteBuffer::closeLocked() {
  closed_ = true;
  buf_start_ = 0;
  buf_size_ = 0;
  buffer_.reset();
  file_.reset();
}

Status WriteBuffer::Close() {
  if (auto pool = pool_.lock()) return pool->releaseBuffer(key_, this);
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  if (auto st = flush(); !st) return st;
  closeLocked();
  return Ok();
}

}  // namespace qorv::downloader
