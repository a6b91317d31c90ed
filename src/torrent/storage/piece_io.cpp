// PieceStore: reads, writes and hashing of piece ranges across files and
// the gaps between them.

#include <algorithm>

#include "torrent/storage/detail/buffer_pool.h"
#include "torrent/storage/detail/file_io.h"
#include "torrent/storage/piece_store.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kReadOp = "read_bt_data";
constexpr std::string_view kWriteOp = "write_bt_data";

// The first file, in offset order, that ends beyond `off` and is not empty.
size_t firstFileEndingAfter(const std::vector<detail::StoreFile>& files, int64_t off) {
  auto it = std::partition_point(files.begin(), files.end(),
                                 [off](const detail::StoreFile& f) { return f.End() <= off; });
  while (it != files.end() && it->length == 0) ++it;
  return static_cast<size_t>(it - files.begin());
}

// The walk both range operations take over [torrent_offset, torrent_offset
// + size): the files and the gaps between them in offset order. `gap(n,
// len)` takes `len` bytes of a gap and `part(f, n, file_offset, len)` a
// part of file `f`, where n is the bytes done so far; each gives how many
// it did and why it stopped. The walk stops at the first failure, at a
// part done short or past the last file (both `past_end`).
template <class Gap, class Part>
IoResult walkRange(std::vector<detail::StoreFile>& files, int64_t torrent_offset, int64_t size,
                   const Error& past_end, const Gap& gap, const Part& part) {
  IoResult r;
  while (r.n < size) {
    const int64_t off = torrent_offset + r.n;
    const int64_t left = size - r.n;
    const size_t i = firstFileEndingAfter(files, off);
    if (i == files.size()) {
      r.err = past_end;
      return r;
    }
    detail::StoreFile& f = files[i];
    const bool in_gap = off < f.offset;
    const int64_t want = in_gap ? std::min(f.offset - off, left) : std::min(f.End() - off, left);
    IoResult done = in_gap ? gap(r.n, want) : part(f, r.n, off - f.offset, want);
    r.n += done.n;
    if (done.err) {
      r.err = done.err;
      return r;
    }
    if (done.n < want) {
      r.err = past_end;
      return r;
    }
  }
  return r;
}

}  // namespace

IoResult PieceStore::readRangeLocked(std::span<char> buf, int64_t torrent_offset) {
  return walkRange(
      files_, torrent_offset, static_cast<int64_t>(buf.size()), ErrEndOfFile,
      [&](int64_t n, int64_t len) {
        // A gap between files reads as zeros.
        std::fill_n(buf.data() + n, len, 0);
        return IoResult{len, Error()};
      },
      [&](detail::StoreFile& f, int64_t n, int64_t file_offset, int64_t len) {
        return detail::ReadTaskStorageFileAt(cache_, buf.subspan(static_cast<size_t>(n), static_cast<size_t>(len)),
                                             file_offset, f);
      });
}

IoResult PieceStore::writeRangeLocked(std::span<const char> buf, int64_t torrent_offset) {
  return walkRange(
      files_, torrent_offset, static_cast<int64_t>(buf.size()), ErrShortWrite,
      [&](int64_t n, int64_t len) {
        const char* bytes = buf.data() + n;
        if (std::any_of(bytes, bytes + len, [](char c) { return c != 0; })) {
          return IoResult{0, Error::New("torrent 文件间隙只允许写入零值")};
        }
        return IoResult{len, Error()};
      },
      [&](detail::StoreFile& f, int64_t n, int64_t file_offset, int64_t len) {
        return detail::WriteTaskStorageFileAt(
            cache_, buf.subspan(static_cast<size_t>(n), static_cast<size_t>(len)), file_offset, f);
      });
}

IoResult PieceStore::ReadAt(const PieceView& piece, std::span<char> buf, int64_t offset) {
  if (buf.empty()) return {};
  if (offset < 0 || offset >= piece.length) return {0, ErrEndOfFile};
  const int64_t k = std::min<int64_t>(static_cast<int64_t>(buf.size()), piece.length - offset);
  const bool truncated = k < static_cast<int64_t>(buf.size());
  IoResult r;
  {
    std::shared_lock lock(mu_);
    if (closed_) return {0, Error::New("任务文件存储已关闭")};
    r = readRangeLocked(buf.first(static_cast<size_t>(k)), piece.offset + offset);
  }
  if (!r.err) {
    if (truncated) r.err = ErrEndOfFile;
    return r;
  }
  if (IsOnlyEndOfFile(r.err)) return r;
  r.err = report(kReadOp, "", r.err);
  return r;
}

IoResult PieceStore::WriteAt(const PieceView& piece, std::span<const char> buf, int64_t offset) {
  if (buf.empty()) return {};
  if (offset < 0 || offset >= piece.length) return {0, ErrShortWrite};
  const int64_t k = std::min<int64_t>(static_cast<int64_t>(buf.size()), piece.length - offset);
  const bool truncated = k < static_cast<int64_t>(buf.size());
  IoResult r;
  {
    std::shared_lock lock(mu_);
    if (closed_) return {0, Error::New("任务文件存储已关闭")};
    r = writeRangeLocked(buf.first(static_cast<size_t>(k)), piece.offset + offset);
  }
  if (!r.err) {
    if (truncated) r.err = ErrShortWrite;
    return r;
  }
  r.err = report(kWriteOp, "", r.err);
  return r;
}

IoResult PieceStore::CopyTo(const PieceView& piece, const PieceSink& sink) {
  if (!sink) return {0, Error::New("Piece 哈希写入目标为空")};
  auto lease = detail::BufferPool::Shared().Get();
  std::span<char> buf = lease.Bytes();
  IoResult out;
  while (out.n < piece.length) {
    const int64_t want = std::min<int64_t>(piece.length - out.n, static_cast<int64_t>(buf.size()));
    IoResult r;
    {
      // The shared lock is held for this chunk only, not while the sink
      // consumes it.
      std::shared_lock lock(mu_);
      if (closed_) {
        out.err = Error::New("任务文件存储已关闭");
        return out;
      }
      r = readRangeLocked(buf.first(static_cast<size_t>(want)), piece.offset + out.n);
    }
    if (r.n > 0) {
      auto taken = sink(buf.first(static_cast<size_t>(r.n)));
      if (!taken) {
        out.err = taken.error();
        return out;
      }
      out.n += std::min(*taken, r.n);
      if (*taken < r.n) {
        out.err = ErrShortWrite;
        return out;
      }
    }
    if (r.err) {
      out.err = IsOnlyEndOfFile(r.err) ? r.err : report(kReadOp, "", r.err);
      return out;
    }
    if (r.n < want) {
      out.err = ErrUnexpectedEndOfFile;
      return out;
    }
  }
  return out;
}

}  // namespace qorv::torrent
