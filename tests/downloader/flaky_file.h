#pragma once
// A DownloadFile whose volume fills up after a given number of bytes: the
// write that crosses the limit is partial, every later one fails with
// ENOSPC, as a full disk behaves.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>

#include "downloader/download_file.h"

namespace qorv::downloader::fakes {

class FlakyFile : public DownloadFile {
 public:
  static std::shared_ptr<FlakyFile> Open(const std::string& path, int64_t room) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<FlakyFile>(new FlakyFile(fd, path, room));
  }

  void SetRoom(int64_t room) { room_.store(room); }

 protected:
  int64_t pwriteRaw(int fd, const char* data, size_t size, int64_t offset) override {
    const int64_t room = room_.load();
    if (room <= 0) {
      errno = ENOSPC;
      return -1;
    }
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(size), room);
    const int64_t got = ::pwrite(fd, data, static_cast<size_t>(n), offset);
    if (got > 0) room_.fetch_sub(got);
    return got;
  }

 private:
  FlakyFile(int fd, std::string path, int64_t room) : DownloadFile(fd, std::move(path)), room_(room) {}
  std::atomic<int64_t> room_;
};

}  // namespace qorv::downloader::fakes
