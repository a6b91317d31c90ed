// The checks behind a restored checkpoint that are not reached through a
// whole open: coverage of completed pieces by a file's recorded form, and
// the 8 MiB bound on saved boundary bytes.

#include "torrent/storage/detail/resume_restore.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace qorv::torrent::detail {
namespace {

using torrent::testing::FileSpec;
using torrent::testing::SaveFolder;

constexpr int64_t kPiece = 16384;

TEST(ResumeRestoreTest, RecordedFormMustHoldEveryCompletedPiece) {
  SaveFolder folder;
  // A file of 3 pieces and a bit, starting 100 bytes into piece 0.
  auto files = folder.Layout({{"gap", 100, false}, {"a", 3 * kPiece}}, kPiece);
  const StoreFile& a = files[1];
  struct Case {
    std::vector<uint8_t> completed;
    ResumeFileState state;
    bool covered;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, {"a", "part", 3 * kPiece, 1}, false},               // nothing complete
      {{1, 0, 0, 0}, {"a", "part", kPiece - 100, 1}, true},              // end of piece 0
      {{1, 0, 0, 0}, {"a", "part", kPiece - 101, 1}, false},
      {{0, 0, 1, 0}, {"a", "part", 3 * kPiece - 100, 1}, true},          // end of piece 2
      {{1, 1, 1, 1}, {"a", "part", 3 * kPiece, 1}, false},               // complete files are final
      {{1, 1, 1, 1}, {"a", "final", 3 * kPiece, 1}, true},
      {{1, 1, 1, 1}, {"a", "final", 3 * kPiece - 1, 1}, false},
      {{1, 0, 0, 0}, {"a", "missing", 0, 0}, false},
      {{1, 0, 0, 0}, {"a", "part", 3 * kPiece + 1, 1}, false},           // longer than the file
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(FileStateCoversCompletedPieces(cases[i].state, cases[i].completed, a, kPiece), cases[i].covered) << i;
  }
}

TEST(ResumeRestoreTest, PruningKeepsOnlyCoveredSharedPieces) {
  SaveFolder folder;
  // Piece 0: a, an empty skipped file, the start of b; piece 1: b, then
  // the start of the skipped s (its share held in a range); piece 2: s only.
  auto files = folder.Layout({{"a", 10000}, {"e", 0, false}, {"b", 10000},
                              {"s", 20000, false, false, {{0, 2 * kPiece - 20000}}}},
                             kPiece);
  std::vector<uint8_t> completed = {1, 1, 1};
  EXPECT_FALSE(PruneCompletedForBoundaries(completed, files, kPiece, /*boundaries_available=*/true));
  // Piece 2 touches no selected file: cleared without counting as pruned.
  EXPECT_EQ(completed, (std::vector<uint8_t>{1, 1, 0}));
  completed = {1, 1, 1};
  EXPECT_TRUE(PruneCompletedForBoundaries(completed, files, kPiece, /*boundaries_available=*/false));
  EXPECT_EQ(completed, (std::vector<uint8_t>{1, 0, 0}));
}

TEST(ResumeRestoreTest, BoundaryBytesAreSavedUpToEightMiBInAll) {
  SaveFolder folder;
  const int64_t half = kMaxResumeBoundaryBytes / 2;
  for (auto [second, captured] : {std::pair<int64_t, bool>{half, true}, {half + 1, false}}) {
    auto files = folder.Layout({{"s", 2 * half + 1, false, false, {{0, half}, {half, second}}}}, kPiece);
    auto got = CaptureResumeBoundaryStates(files);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->captured, captured);
    EXPECT_EQ(got->entries.size(), captured ? 2u : 0u);
  }
  auto files = folder.Layout({{"s", 2 * half + 2, false, false, {{0, half + 1}, {half + 1, half}}}}, kPiece);
  ResumeState state;
  state.version = kResumeVersion;
  state.boundaries = {{0, 0, std::string(static_cast<size_t>(half + 1), 'x')}, {0, half + 1, std::string(static_cast<size_t>(half), 'y')}};
  auto restored = RestoreResumeBoundaryStates(files, state);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(), "resume 共享 Piece 边界超过持久化上限");
  state.boundaries[1].file_offset = 7;
  EXPECT_EQ(RestoreResumeBoundaryStates(files, state).error().Message(), "resume 共享 Piece 边界与文件 0 不一致");
}

}  // namespace
}  // namespace qorv::torrent::detail
