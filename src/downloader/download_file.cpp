#include "downloader/download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qorv::downloader {

const Error ErrFileClosed = Error::New("file already closed");
const Error ErrShortWrite = Error::New("short write");

Result<std::shared_ptr<DownloadFile>> DownloadFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Fail(Error::FromErrno(e, "open " + path));
  }
  return std::shared_ptr<DownloadFile>(new DownloadFile(fd, path));
}

DownloadFile::DownloadFile(int fd, std::string path) : path_(std::move(path)), space_(path_), fd_(fd) {}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t DownloadFile::pwriteRaw(int fd, const char* data, size_t size, int64_t offset) {
  return ::pwrite(fd, data, size, offset);
}

int DownloadFile::fsyncRaw(int fd) { return ::fsync(fd); }

WriteResult DownloadFile::WriteAt(std::string_view data, int64_t offset) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return {0, Wrapf("write {}: {}", path_, ErrFileClosed)};
  // One write at a time: the kernel serialises buffered writes into one
  // file anyway (the inode lock), and writers waiting there spin on the
  // lock's owner, so that sixteen workers burned a tenth of the download's
  // CPU spinning. Waiting here sleeps instead.
  std::lock_guard write_lock(write_mu_);
  WriteResult res;
  while (res.n < static_cast<int64_t>(data.size())) {
    const int64_t got = pwriteRaw(fd_, data.data() + res.n, data.size() - res.n, offset + res.n);
    if (got < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      res.err = Error::FromErrno(e, "write " + path_);
      space_.Invalidate();
      return res;
    }
    if (got == 0) {
      res.err = ErrShortWrite;
      return res;
    }
    res.n += got;
  }
  return res;
}

Status DownloadFile::Sync() {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Fail(Wrapf("sync {}: {}", path_, ErrFileClosed));
  if (fsyncRaw(fd_) != 0) {
    const int e = errno;
    return Fail(Error::FromErrno(e, "sync " + path_));
  }
  return Ok();
}

Status DownloadFile::Truncate(int64_t size) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Fail(Wrapf("truncate {}: {}", path_, ErrFileClosed));
  if (::ftruncate(fd_, size) != 0) {
    const int e = errno;
    return Fail(Error::FromErrno(e, "truncate " + path_));
  }
  space_.Invalidate();
  return Ok();
}

void DownloadFile::StartWriteback(int64_t offset, int64_t length) {
#if defined(__linux__)
  std::shared_lock lock(mu_);
  if (fd_ < 0 || length <= 0) return;
  (void)::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

Status DownloadFile::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return Fail(Wrapf("close {}: {}", path_, ErrFileClosed));
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is gone even when close reports an error (Linux close(2)).
  if (::close(fd) != 0) {
    const int e = errno;
    return Fail(Error::FromErrno(e, "close " + path_));
  }
  return Ok();
}

bool DownloadFile::IsClosed() const {
  std::shared_lock lock(mu_);
  return fd_ < 0;
}

}  // namespace qorv::downloader
