/*
 * Hashes pieces by streaming the store's bytes through a digest that feeds both hash versions at
 * once, so a hybrid piece is read only once. HashPiece cuts the view to what the requested hashes
 * cover, copies it into the digest, then makes up missing bytes with zeros before taking the
 * SHA-1. HashBlock reads a single block into a zeroed buffer and hashes it without the digest.
 */
#include "torrent/engine/piece_hasher.h"

#include <algorithm>
#include <array>

#include <libtorrent/hasher.hpp>

namespace qorv::torrent::detail {

namespace {

const std::array<char, kV2BlockBytes> kZeros{};

// Feeds a piece's bytes, in order, to the v1 hasher and the v2 block
// hashers.
class PieceDigest {
 public:
  PieceDigest(bool v1, int64_t v2_extent, std::span<lt::sha256_hash> v2)
      : v1_(v1), v2_extent_(v2_extent), v2_(v2) {}

  // Chunks may have any size, since block ends are found from pos_ and not from chunk ends. With a
  // v2 extent of 20000, one 20000-byte chunk is split into 16384 bytes for block 0 and 3616 for
  // block 1.
  void Feed(std::span<const char> bytes) {
    if (v1_) sha1_.update(bytes.data(), static_cast<int>(bytes.size()));
    while (!bytes.empty() && pos_ < v2_extent_) {
      const int64_t block_end = std::min<int64_t>((block_ + 1) * int64_t{kV2BlockBytes}, v2_extent_);
      const size_t take = static_cast<size_t>(std::min<int64_t>(block_end - pos_, static_cast<int64_t>(bytes.size())));
      sha256_.update(bytes.data(), static_cast<int>(take));
      pos_ += static_cast<int64_t>(take);
      bytes = bytes.subspan(take);
      if (pos_ == block_end) {
        if (static_cast<size_t>(block_) < v2_.size()) v2_[static_cast<size_t>(block_)] = sha256_.final();
        sha256_.reset();
        ++block_;
      }
    }
    pos_ += static_cast<int64_t>(bytes.size());  // past the v2 extent: v1 only
  }

  int64_t Position() const { return pos_; }
  // Finalises the SHA-1, so call it once, after the last Feed.
  lt::sha1_hash V1() { return v1_ ? sha1_.final() : lt::sha1_hash(); }

 private:
  const bool v1_;
  const int64_t v2_extent_;
  const std::span<lt::sha256_hash> v2_;
  lt::hasher sha1_;
  lt::hasher256 sha256_;
  int64_t pos_ = 0;
  int block_ = 0;
};

}  // namespace

Result<lt::sha1_hash> HashPiece(PieceStore& store, const lt::file_storage& files, lt::piece_index_t piece,
                                bool v1, std::span<lt::sha256_hash> v2) {
  const int index = static_cast<int>(piece);
  if (index < 0 || index >= store.PieceCount()) return Fail(Errorf("分片索引越界: {}", index));
  const int64_t v1_size = v1 ? store.PieceSize(index) : 0;
  const int64_t v2_extent = v2.empty() ? 0 : files.piece_size2(piece);
  PieceView view = store.Piece(index);
  // The longer extent wins: v1 size 32768 with v2 extent 20000 keeps up to 32768 bytes, while v2
  // alone stops at 20000.
  view.length = std::min(view.length, std::max(v1_size, v2_extent));

  PieceDigest digest(v1, v2_extent, v2);
  IoResult r = store.CopyTo(view, [&](std::span<const char> bytes) -> Result<int64_t> {
    digest.Feed(bytes);
    return static_cast<int64_t>(bytes.size());
  });
  if (r.err && !IsOnlyEndOfFile(r.err) && r.err != ErrUnexpectedEndOfFile) return Fail(r.err);
  // Position counts the bytes that really arrived, so padding resumes exactly there. 40000 missing
  // bytes are fed as 16384, 16384 and 7232.
  while (digest.Position() < view.length) {
    const int64_t n = std::min<int64_t>(view.length - digest.Position(), kV2BlockBytes);
    digest.Feed(std::span<const char>(kZeros.data(), static_cast<size_t>(n)));
  }
  return digest.V1();
}

Result<lt::sha256_hash> HashBlock(PieceStore& store, const lt::file_storage& files, lt::piece_index_t piece,
                                  int offset) {
  const int index = static_cast<int>(piece);
  if (index < 0 || index >= store.PieceCount()) return Fail(Errorf("分片索引越界: {}", index));
  const int64_t extent = files.piece_size2(piece);
  if (offset < 0 || offset >= extent) return Fail(Errorf("分片 {} 的块偏移越界: {}", index, offset));
  // The last block may be short: extent 20000 and offset 16384 give 3616 bytes, hashed without
  // padding to a full block.
  const size_t length = static_cast<size_t>(std::min<int64_t>(extent - offset, kV2BlockBytes));
  std::array<char, kV2BlockBytes> buf{};
  IoResult r = store.ReadAt(store.Piece(index), std::span<char>(buf.data(), length), offset);
  if (r.err && !IsOnlyEndOfFile(r.err)) return Fail(r.err);
  // A short read leaves zeros in the rest of buf.
  return lt::hasher256(buf.data(), static_cast<int>(length)).final();
}

}  // namespace qorv::torrent::detail
