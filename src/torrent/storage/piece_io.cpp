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

}  // namespace

IoResult PieceStore::readRangeLocked(std::span<char> buf, int64_t torrent_offset) {
  IoResult r;
  while (static_cast<size_t>(r.n) < buf.size()) {
    const int64_t off = torrent_offset + r.n;
    const int64_t left = static_cast<int64_t>(buf.size()) - r.n;
    const size_t i = firstFileEndingAfter(files_, off);
    if (i == files_.size()) {
      r.err = ErrEndOfFile;
      return r;
    }
    detail::StoreFile& f = files_[i];
    if (off < f.offset) {
      // A gap between files reads as zeros.
      const int64_t gap = std::min(f.offset - off, left);
      std::fill_n(buf.data() + r.n, gap, 0);
      r.n += gap;
      continue;
    }
    const int64_t want = std::min(f.End() - off, left);
    IoResult got = detail::ReadTaskStorageFileAt(cache_, buf.subspan(static_cast<size_t>(r.n), static_cast<size_t>(want)),
                                                 off - f.offset, f);
    r.n += got.n;
    if (got.err) {
      r.err = got.err;
      return r;
    }
    if (got.n < want) {
      r.err = ErrEndOfFile;
      return r;
    }
  }
  return r;
}

IoResult PieceStore::writeRangeLocked(std::span<const char> buf, int64_t torrent_offset) {
  IoResult r;
  while (static_cast<size_t>(r.n) < buf.size()) {
    const int64_t off = torrent_offset + r.n;
    const int64_t left = static_cast<int64_t>(buf.size()) - r.n;
    const size_t i = firstFileEndingAfter(files_, off);
    if (i == files_.size()) {
      r.err = ErrShortWrite;
      return r;
    }
    detail::StoreFile& f = files_[i];
    if (off < f.offset) {
      const int64_t gap = std::min(f.offset - off, left);
      const char* bytes = buf.data() + r.n;
      if (std::any_of(bytes, bytes + gap, [](char c) { return c != 0; })) {
        r.err = Error::New("torrent 文件间隙只允许写入零值");
        return r;
      }
      r.n += gap;
      continue;
    }
    const int64_t want = std::min(f.End() - off, left);
    IoResult put = detail::WriteTaskStorageFileAt(
        cache_, buf.subspan(static_cast<size_t>(r.n), static_cast<size_t>(want)), off - f.offset, f);
    r.n += put.n;
    if (put.err) {
      r.err = put.err;
      return r;
    }
    if (put.n < want) {
      r.err = ErrShortWrite;
      return r;
    }
  }
  return r;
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
