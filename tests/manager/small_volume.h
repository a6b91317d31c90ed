#pragma once
// A small volume of its own for tests that fill the disk: a tmpfs of a given
// size mounted on a fresh folder (CI runs as root; elsewhere the test skips)
// and unmounted again at scope exit. Fill() leaves a chosen amount free with
// a filler file; Unfill() gives that room back.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorv::manager::testing {

class SmallVolume {
 public:
  explicit SmallVolume(size_t bytes) : path_(dir_.File("vol")) {
    ::mkdir(path_.c_str(), 0755);
    const std::string opts = fmt::format("size={}", bytes);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      skip_reason_ = fmt::format("mounting a tmpfs is not permitted here ({}); the full-disk test needs one",
                                 std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  // Empty when mounted; otherwise why not, for GTEST_SKIP.
  const std::string& SkipReason() const { return skip_reason_; }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  int64_t Free() const {
    struct statvfs vs {};
    if (::statvfs(path_.c_str(), &vs) != 0) return -1;
    return static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
  }
  // Grows the filler until about `leave` bytes are free (never frees room).
  void Fill(int64_t leave) {
    const int64_t grow = Free() - leave;
    if (grow <= 0) return;
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'f');
    for (int64_t done = 0; done < grow;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), grow - done));
      ssize_t w = ::write(fd, block.data(), n);
      if (w <= 0) break;
      done += w;
    }
    ::close(fd);
  }
  void Unfill() { ::unlink(filler().c_str()); }

 private:
  std::string filler() const { return path_ + "/.filler"; }

  qorv::testing::TempDir dir_;
  std::string path_;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace qorv::manager::testing
