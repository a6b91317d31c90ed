#pragma once
// PieceCompletion: a piece store's completion accounting. It holds the
// completion flag of every piece, how many pieces each file still lacks,
// which pieces a selected file touches and how many of those remain, and a
// lock-free mirror of the flags and of each file's "done" answer.
//
// Threads: it has no lock of its own. The store calls the reads under its
// lock held shared or exclusively and the changes under it held
// exclusively; Hint and FileDone read the mirror without any lock (the
// engine's network thread) and see each value as last published.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "torrent/storage/detail/store_file.h"

namespace qorv::torrent::detail {

// The files [lo, hi) of `files` (ascending offsets, no overlap) whose piece
// ranges may hold `piece`.
std::pair<size_t, size_t> FileIndexesForPiece(const std::vector<StoreFile>& files, int piece);

class PieceCompletion {
 public:
  // `completed`: one flag per piece (shorter: the rest clear). The counts
  // stay empty until Rebuild.
  PieceCompletion(int piece_count, size_t file_count, std::vector<uint8_t> completed);

  // ---- Under the store's lock. ----
  // False outside [0, piece count).
  bool Complete(int piece) const;
  bool Selected(int piece) const;
  const std::vector<uint8_t>& Flags() const { return completed_; }
  const std::vector<int>& FileRemaining() const { return file_remaining_; }
  const std::vector<uint8_t>& SelectedPieces() const { return selected_pieces_; }
  int SelectedRemaining() const { return selected_remaining_; }
  // Whether a piece the file touches is set in `flags` / is not complete.
  bool AnyComplete(const StoreFile& file, const std::vector<uint8_t>& flags) const;
  bool AnyIncomplete(const StoreFile& file) const;

  // ---- Under the store's lock held exclusively. ----
  // Sets the piece's flag and updates the counts; a file that loses a piece
  // stops counting as done at once. False when out of range or unchanged.
  bool Set(int piece, bool value, const std::vector<StoreFile>& files);
  // Recounts from the flags and the files' selection.
  void Rebuild(const std::vector<StoreFile>& files);
  // Publishes FileDone for files [lo, hi) from the counts; called once
  // their promotions are done.
  void PublishFiles(const std::vector<StoreFile>& files, size_t lo, size_t hi);
  void UnpublishFile(size_t file);

  // ---- Lock-free. ----
  bool Hint(int piece) const;
  bool FileDone(int file) const;

 private:
  static constexpr int kMirrorBits = 64;
  void publishPiece(int piece, bool value);

  const int piece_count_;
  const size_t file_count_;
  std::vector<uint8_t> completed_;
  std::vector<int> file_remaining_;
  std::vector<uint8_t> selected_pieces_;
  int selected_remaining_ = 0;
  // Written under the store's exclusive lock, read without it.
  std::unique_ptr<std::atomic<uint64_t>[]> mirror_;
  std::unique_ptr<std::atomic<bool>[]> file_done_;  // one per file
};

}  // namespace qorv::torrent::detail
