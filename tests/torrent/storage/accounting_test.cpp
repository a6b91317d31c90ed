// The piece store's completion accounting and its lock-free mirror.

#include "torrent/storage/piece_store.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace qorv::torrent {

// Reaches the store's accounting helpers.
class PieceStoreTestPeer {
 public:
  // Takes mu_ exclusively, because the call changes the flags and counters that AccountingSnapshot
  // and CompletedPieces read back. The result says whether the flag changed, so a repeated or
  // refused call gives false.
  static bool Set(PieceStore& s, int piece, bool value) {
    std::unique_lock lock(s.mu_);
    return s.completion_.Set(piece, value, s.files_);
  }
  // The pair is a half-open range of file indexes, so equal ends mean that no file touches the
  // piece. The lookup changes nothing, and a shared lock is enough.
  static std::pair<size_t, size_t> FilesOf(PieceStore& s, int piece) {
    std::shared_lock lock(s.mu_);
    return detail::FileIndexesForPiece(s.files_, piece);
  }
};

namespace {

using torrent::testing::FileSpec;
using torrent::testing::SaveFolder;

constexpr int64_t kPiece = 16384;

std::unique_ptr<PieceStore> storeOf(SaveFolder& folder, const std::vector<FileSpec>& specs) {
  PieceStoreParams p;
  p.task_id = "t1";
  p.files = folder.Layout(specs, kPiece);
  p.piece_length = kPiece;
  int64_t total = 0;
  // The last file's end wins, so the layout must be in offset order. Taking End() rather than
  // adding up lengths also counts any gaps between files.
  for (const auto& f : p.files) total = f.End();
  p.total_size = total;
  // Rounds up so that a short last piece is counted: 30720 bytes give (30720 + 16383) / 16384 = 2.
  p.piece_count = static_cast<int>((total + kPiece - 1) / kPiece);
  return std::make_unique<PieceStore>(std::move(p));
}

TEST(AccountingTest, SelectedFileBesideASkippedOne) {
  SaveFolder folder;
  // A selected 10 KiB file and a skipped 20 KiB one: ranges [0, 1) and [0, 2).
  auto store = storeOf(folder, {{"a", 10240}, {"b", 20480, /*selected=*/false}});
  struct Step {
    int piece;
    bool value;
    bool changed;
    std::vector<int> remaining;
    int selected_remaining;
  };
  // The steps share one store, so each row builds on the state the row before left. Piece 0 holds
  // bytes of both files, so completing it takes {1, 2} to {0, 1}. Piece 1 lies in the skipped b
  // alone and leaves selected_remaining as it was.
  const std::vector<Step> steps = {
      {-1, false, false, {1, 2}, 1},  // the state after the rebuild
      {0, true, true, {0, 1}, 0},
      {0, true, false, {0, 1}, 0},   // already complete
      {2, true, false, {0, 1}, 0},   // outside [0, piece count)
      {-1, true, false, {0, 1}, 0},
      {1, false, false, {0, 1}, 0},  // already clear: no counter below its count
      {1, true, true, {0, 0}, 0},
      {0, false, true, {1, 1}, 1},
      {0, false, false, {1, 1}, 1},
      {0, true, true, {0, 0}, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // Row 0 only describes the starting state, so its piece -1 is not passed to Set.
    if (i > 0) {
      EXPECT_EQ(PieceStoreTestPeer::Set(*store, s.piece, s.value), s.changed) << "step " << i;
    }
    auto a = store->AccountingSnapshot();
    EXPECT_EQ(a.file_remaining, s.remaining) << "step " << i;
    EXPECT_EQ(a.selected_remaining, s.selected_remaining) << "step " << i;
    EXPECT_EQ(a.selected_pieces, (std::vector<bool>{true, false}));
    auto flags = store->CompletedPieces();
    // The lock-free hint has to agree with the locked flags after every step, the refused ones
    // included.
    for (int p = 0; p < store->PieceCount(); ++p) EXPECT_EQ(store->CompletedHint(p), flags[p]) << "step " << i;
  }
}

// a covers bytes 0 to 20000 and the padding fills piece 1 up to 32768. The gap is then piece 2
// exactly, and both empty and c start at 49152.
TEST(AccountingTest, PaddingEmptyAndGapsAreNotCounted) {
  SaveFolder folder;
  // Pieces: 0 [a], 1 [a | pad], 2 [gap], 3 [empty at its start, c].
  auto store = storeOf(folder, {{"a", 20000},
                                {"pad", 12768, true, /*padding=*/true},
                                {"empty", 0, true, false, {}, /*gap_before=*/kPiece},
                                {"c", 100, false}});
  auto a = store->AccountingSnapshot();
  EXPECT_EQ(a.file_remaining, (std::vector<int>{2, 0, 0, 1}));
  EXPECT_EQ(a.selected_pieces, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(a.selected_remaining, 2);
  EXPECT_EQ(PieceStoreTestPeer::FilesOf(*store, 2).first, PieceStoreTestPeer::FilesOf(*store, 2).second);
  // The range still includes the padding file, so leaving padding out is the job of the counting
  // and not of this lookup.
  EXPECT_EQ(PieceStoreTestPeer::FilesOf(*store, 1), (std::pair<size_t, size_t>{0, 2}));
  // Piece 1 is shared by a and the padding, yet only a's counter moves, from 2 to 1.
  ASSERT_TRUE(PieceStoreTestPeer::Set(*store, 1, true));
  a = store->AccountingSnapshot();
  EXPECT_EQ(a.file_remaining, (std::vector<int>{1, 0, 0, 1}));
  EXPECT_EQ(a.selected_remaining, 1);
}

TEST(AccountingTest, RestoredFlagsAreCountedAndMirrored) {
  SaveFolder folder;
  PieceStoreParams p;
  p.files = folder.Layout({{"a", 3 * kPiece}}, kPiece);
  p.piece_length = kPiece;
  p.piece_count = 3;
  p.total_size = 3 * kPiece;
  // The constructor has to derive its counters from these flags: three pieces with two complete
  // leave one.
  p.completed = {1, 0, 1};
  PieceStore store(std::move(p));
  EXPECT_EQ(store.AccountingSnapshot().file_remaining, std::vector<int>{1});
  EXPECT_EQ(store.SelectedRemaining(), 1);
  EXPECT_TRUE(store.CompletedHint(0));
  EXPECT_FALSE(store.CompletedHint(1));
  EXPECT_TRUE(store.CompletedHint(2));
  // Index 3 is one past the last piece. The hint answers false and PieceSize answers 0 instead of
  // failing.
  EXPECT_FALSE(store.CompletedHint(3));
  EXPECT_EQ(store.PieceSize(2), kPiece);
  EXPECT_EQ(store.PieceSize(3), 0);
}

}  // namespace
}  // namespace qorv::torrent
