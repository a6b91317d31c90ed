// A piece store's completion flags, counts and their lock-free mirror.

#include "torrent/storage/detail/piece_completion.h"

#include <algorithm>

namespace qorv::torrent::detail {

// end_piece is exclusive, so lo is the first file ending after the piece, and hi stops at the
// first file that begins after it. With piece ranges [0,2), [1,3), [3,4) and piece 1 the result is
// {0, 2}. A file inside the result need not hold the piece itself, so Set checks each one again.
std::pair<size_t, size_t> FileIndexesForPiece(const std::vector<StoreFile>& files, int piece) {
  // Files are in ascending offset order without overlap, so their piece
  // ranges' ends never decrease.
  auto lo_it =
      std::partition_point(files.begin(), files.end(), [piece](const StoreFile& f) { return !(piece < f.end_piece); });
  size_t lo = static_cast<size_t>(lo_it - files.begin());
  size_t hi = lo;
  while (hi < files.size() && !(piece < files[hi].begin_piece)) ++hi;
  return {lo, hi};
}

// The word count rounds up: 65 pieces need (65 + 63) / 64 = 2 words. The trailing () zeroes both
// arrays, so every piece and file reads as not done until it is published.
PieceCompletion::PieceCompletion(int piece_count, size_t file_count, std::vector<uint8_t> completed)
    : piece_count_(piece_count),
      file_count_(file_count),
      completed_(std::move(completed)),
      mirror_(new std::atomic<uint64_t>[static_cast<size_t>(piece_count_ + kMirrorBits - 1) / kMirrorBits]()),
      file_done_(new std::atomic<bool>[file_count_]()) {
  // The accessors index by piece number after checking only piece_count_, so the vector must have
  // exactly that length; surplus flags are dropped.
  completed_.resize(static_cast<size_t>(piece_count_), 0);
  for (int p = 0; p < piece_count_; ++p) {
    if (completed_[static_cast<size_t>(p)]) publishPiece(p, true);
  }
}

bool PieceCompletion::Complete(int piece) const {
  return piece >= 0 && piece < piece_count_ && completed_[static_cast<size_t>(piece)] != 0;
}

bool PieceCompletion::Selected(int piece) const {
  // Rebuild must have run first, because it is what gives selected_pieces_ its length.
  return piece >= 0 && piece < piece_count_ && selected_pieces_[static_cast<size_t>(piece)] != 0;
}

bool PieceCompletion::AnyComplete(const StoreFile& f, const std::vector<uint8_t>& flags) const {
  for (int p = std::max(f.begin_piece, 0); p < f.end_piece && p < piece_count_; ++p) {
    // The flags come from the caller and are indexed up to piece_count_, so they need at least
    // that many entries.
    if (flags[static_cast<size_t>(p)]) return true;
  }
  return false;
}

bool PieceCompletion::AnyIncomplete(const StoreFile& f) const {
  for (int p = std::max(f.begin_piece, 0); p < f.end_piece && p < piece_count_; ++p) {
    if (!completed_[static_cast<size_t>(p)]) return true;
  }
  return false;
}

void PieceCompletion::publishPiece(int piece, bool value) {
  // Piece 70 lives in word 70 / 64 = 1 at bit 70 % 64 = 6.
  const uint64_t bit = uint64_t{1} << (piece % kMirrorBits);
  auto& word = mirror_[static_cast<size_t>(piece / kMirrorBits)];
  if (value) {
    // The atomic or changes one bit and leaves the other 63 pieces of the word alone. Release
    // order pairs with the acquire load in Hint.
    word.fetch_or(bit, std::memory_order_release);
  } else {
    word.fetch_and(~bit, std::memory_order_release);
  }
}

bool PieceCompletion::Hint(int piece) const {
  if (piece < 0 || piece >= piece_count_) return false;
  const uint64_t word = mirror_[static_cast<size_t>(piece / kMirrorBits)].load(std::memory_order_acquire);
  return (word >> (piece % kMirrorBits)) & 1;
}

bool PieceCompletion::FileDone(int file) const {
  if (file < 0 || static_cast<size_t>(file) >= file_count_) return false;
  return file_done_[static_cast<size_t>(file)].load(std::memory_order_acquire);
}

void PieceCompletion::PublishFiles(const std::vector<StoreFile>& files, size_t lo, size_t hi) {
  for (size_t i = lo; i < hi && i < files.size(); ++i) {
    // A file that is not Counted() is published as not done, even though its remaining count may
    // be 0.
    file_done_[i].store(files[i].Counted() && file_remaining_[i] == 0, std::memory_order_release);
  }
}

void PieceCompletion::UnpublishFile(size_t file) { file_done_[file].store(false, std::memory_order_release); }

bool PieceCompletion::Set(int piece, bool value, const std::vector<StoreFile>& files) {
  if (piece < 0 || piece >= piece_count_) return false;
  uint8_t& flag = completed_[static_cast<size_t>(piece)];
  // An unchanged flag must stop here, or repeating a call would move the remaining counts a second
  // time for the same piece.
  if (static_cast<bool>(flag) == value) return false;
  flag = value ? 1 : 0;
  publishPiece(piece, value);
  auto [lo, hi] = FileIndexesForPiece(files, piece);
  for (size_t i = lo; i < hi; ++i) {
    const StoreFile& f = files[i];
    // Padding and empty files are left out here just as in Rebuild; the two must agree or the
    // incremental counts drift from a full recount.
    if (f.padding || f.length <= 0 || !f.HasPiece(piece)) continue;
    int& remaining = file_remaining_[i];
    remaining = value ? std::max(remaining - 1, 0) : remaining + 1;
    // A file that loses a piece stops counting as done at once; one that
    // gains its last is published after its promotion.
    if (!value) file_done_[i].store(false, std::memory_order_release);
  }
  if (selected_pieces_[static_cast<size_t>(piece)]) {
    selected_remaining_ = value ? std::max(selected_remaining_ - 1, 0) : selected_remaining_ + 1;
  }
  return true;
}

// Recomputes the counts only. The mirror and the file_done_ answers stay as they are, so a caller
// that changes the selection has to publish or unpublish files itself.
void PieceCompletion::Rebuild(const std::vector<StoreFile>& files) {
  file_remaining_.assign(files.size(), 0);
  selected_pieces_.assign(static_cast<size_t>(piece_count_), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    const StoreFile& f = files[i];
    if (f.padding || f.length <= 0) continue;
    const int lo = std::max(f.begin_piece, 0);
    const int hi = std::min(f.end_piece, piece_count_);
    int remaining = 0;
    for (int p = lo; p < hi; ++p) {
      if (!completed_[static_cast<size_t>(p)]) ++remaining;
      // A piece shared by two selected files is marked once here, though it counts in the
      // remaining number of both files.
      if (f.selected) selected_pieces_[static_cast<size_t>(p)] = 1;
    }
    file_remaining_[i] = remaining;
  }
  // Counted from the marks instead of summing the files, so a missing piece shared by two selected
  // files adds 1, not 2.
  selected_remaining_ = 0;
  for (int p = 0; p < piece_count_; ++p) {
    if (selected_pieces_[static_cast<size_t>(p)] && !completed_[static_cast<size_t>(p)]) ++selected_remaining_;
  }
}

}  // namespace qorv::torrent::detail
