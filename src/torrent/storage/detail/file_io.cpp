// Reads and writes of one file's share of a piece.

#include "torrent/storage/detail/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "torrent/storage/detail/data_root.h"
#include "torrent/storage/detail/file_state.h"
#include "torrent/storage/detail/paths.h"

namespace qorv::torrent {

// Picks where one file's bytes come from or go to: padding is settled first, then selected files
// go through a cache lease, then skipped files through their boundary ranges. The two
// full-transfer loops make the positioned system calls and return the count reached with the error
// that stopped them. Routes that fill zeros or drop bytes still report the whole buffer as done,
// so callers can handle counts alike for all kinds of file.
const Error ErrEndOfFile = Error::New("EOF");
const Error ErrShortWrite = Error::New("short write");
const Error ErrUnexpectedEndOfFile = Error::New("unexpected EOF");

// Walks nested joins down to their leaves: EOF joined with EOF passes, EOF joined with a pread
// error does not, and no error at all gives false.
bool IsOnlyEndOfFile(const Error& err) {
  if (!err) return false;
  if (err == ErrEndOfFile) return true;
  // Only a join is made of its members; any other wrapper is not "only end
  // of file".
  if (!err.Joined()) return false;
  const auto& causes = err.Causes();
  return std::all_of(causes.begin(), causes.end(), [](const Error& c) { return IsOnlyEndOfFile(c); });
}

}  // namespace qorv::torrent

namespace qorv::torrent::detail {

// Asks for the rest at each turn, so a 100-byte read at offset 50 of a 120-byte file gets 70
// bytes, then 0, and returns n = 70 with ErrEndOfFile. An empty buffer returns 0 without an error
// or a system call.
IoResult PreadFull(int fd, std::span<char> dst, int64_t offset) {
  IoResult r;
  while (static_cast<size_t>(r.n) < dst.size()) {
    ssize_t got = ::pread(fd, dst.data() + r.n, dst.size() - static_cast<size_t>(r.n), offset + r.n);
    if (got < 0) {
      if (errno == EINTR) continue;
      r.err = Error::FromErrno(errno, "pread");
      return r;
    }
    if (got == 0) {
      r.err = ErrEndOfFile;
      return r;
    }
    r.n += got;
  }
  return r;
}

IoResult PwriteFull(int fd, std::span<const char> src, int64_t offset) {
  IoResult r;
  while (static_cast<size_t>(r.n) < src.size()) {
    ssize_t put = ::pwrite(fd, src.data() + r.n, src.size() - static_cast<size_t>(r.n), offset + r.n);
    if (put < 0) {
      if (errno == EINTR) continue;
      r.err = Error::FromErrno(errno, "pwrite");
      return r;
    }
    // No progress and no errno would repeat the same call forever, so it ends as a short write.
    if (put == 0) {
      r.err = ErrShortWrite;
      return r;
    }
    r.n += put;
  }
  return r;
}

IoResult ReadTaskStorageFileAt(HandleCache& cache, std::span<char> dst, int64_t offset, StoreFile& file) {
  if (file.padding) {
    std::fill(dst.begin(), dst.end(), 0);
    return {static_cast<int64_t>(dst.size()), Error()};
  }
  if (file.selected) return ReadTaskDataFileAt(cache, dst, offset, file);
  return ReadSkippedTaskDataFileAt(dst, offset, file);
}

IoResult ReadTaskDataFileAt(HandleCache& cache, std::span<char> dst, int64_t offset, StoreFile& file) {
  // The lease lives to the end of the function and keeps the descriptor from being closed under
  // the read.
  auto lease = cache.Acquire(file, /*for_write=*/false);
  if (!lease) return {0, lease.error()};
  if (!lease->has_value()) {
    // Nothing on disk yet: the data reads as zeros and nothing is created.
    std::fill(dst.begin(), dst.end(), 0);
    return {static_cast<int64_t>(dst.size()), Error()};
  }
  IoResult r = PreadFull((*lease)->fd(), dst, offset);
  if (r.err == ErrEndOfFile && static_cast<size_t>(r.n) == dst.size()) r.err = Error();
  return r;
}

IoResult ReadSkippedTaskDataFileAt(std::span<char> dst, int64_t offset, const StoreFile& file) {
  std::fill(dst.begin(), dst.end(), 0);
  auto form = ActiveTaskDataFilePath(file);
  if (!form) return {0, form.error()};
  if (form->present) {
    auto fd = OpenRegularTaskDataFile(file, form->path, O_RDONLY);
    if (!fd) return {0, fd.error()};
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
      Error err = Error::FromErrno(errno, fmt::format("fstat {}", form->path));
      return {0, Error::Join({err, ErrOf(CloseFd(*fd))})};
    }
    if (offset < st.st_size) {
      // Clips to what the file holds: with 100 bytes on disk, offset 90 and a 32-byte buffer, 10
      // bytes are read and 22 stay zero.
      const int64_t want = std::min<int64_t>(st.st_size - offset, static_cast<int64_t>(dst.size()));
      IoResult r = PreadFull(fd->get(), dst.first(static_cast<size_t>(want)), offset);
      // The file may shrink after fstat; bytes then missing stay zero from the fill above.
      if (r.err && r.err != ErrEndOfFile) return {0, Error::Join({r.err, ErrOf(CloseFd(*fd))})};
    }
    if (auto st_close = CloseFd(*fd); !st_close) return {0, st_close.error()};
  }
  // Boundary bytes take precedence over what the disk holds.
  const int64_t end = offset + static_cast<int64_t>(dst.size());
  for (const auto& range : file.boundaries) {
    std::shared_lock lock(range->mu);
    // Overlap of request and range, both half-open: a request for 100 to 150 and a range of 120 to
    // 140 copy 20 bytes to position 20 of the buffer.
    const int64_t lo = std::max(offset, range->file_offset);
    const int64_t hi = std::min(range->End(), end);
    if (hi > lo) {
      std::memcpy(dst.data() + (lo - offset), range->data.data() + (lo - range->file_offset),
                  static_cast<size_t>(hi - lo));
    }
  }
  return {static_cast<int64_t>(dst.size()), Error()};
}

IoResult WriteTaskStorageFileAt(HandleCache& cache, std::span<const char> src, int64_t offset, StoreFile& file) {
  if (file.padding) return {static_cast<int64_t>(src.size()), Error()};
  if (file.selected) return WriteTaskDataFileAt(cache, src, offset, file);
  // A skipped file keeps only its boundary bytes, in memory.
  const int64_t end = offset + static_cast<int64_t>(src.size());
  for (const auto& range : file.boundaries) {
    std::unique_lock lock(range->mu);
    const int64_t lo = std::max(range->file_offset, offset);
    const int64_t hi = std::min(end, range->End());
    if (hi > lo) {
      std::memcpy(range->data.data() + (lo - range->file_offset), src.data() + (lo - offset),
                  static_cast<size_t>(hi - lo));
    }
  }
  // Bytes outside the boundary ranges are dropped, but the full count is returned so that the
  // write does not look short.
  return {static_cast<int64_t>(src.size()), Error()};
}

IoResult WriteTaskDataFileAt(HandleCache& cache, std::span<const char> src, int64_t offset, StoreFile& file) {
  auto lease = cache.Acquire(file, /*for_write=*/true);
  if (!lease) return {0, lease.error()};
  // Needs no check for an empty lease: Acquire gives one without an error for reads alone.
  return PwriteFull((*lease)->fd(), src, offset);
}

}  // namespace qorv::torrent::detail
