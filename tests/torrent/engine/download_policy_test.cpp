/*
 * Checks the planning arithmetic of a sequential download on plain values, with no session or
 * torrent running. The tests follow the stages of a window: its size comes from the piece length,
 * files become piece ranges, ranges and priorities pick the pieces to fetch, and two successive
 * picks are reduced to the changes between them. The tests share no state, and whole vectors are
 * compared, so the order of the results counts as well as their content.
 */
#include "torrent/engine/download_policy.h"

#include <gtest/gtest.h>
#include <libtorrent/file_storage.hpp>

namespace qorv::torrent {
namespace {

using P = FilePriority;
constexpr P kSkip = P::kSkip;
constexpr P kNormal = P::kNormal;
constexpr P kHigh = P::kHigh;

// Both ends are included, so run(10, 41, p) gives 32 entries, while the file ranges below exclude
// their end: {0, 10} covers pieces 0 to 9.
std::vector<SequentialPiecePolicy> run(int first, int last, P p) {
  std::vector<SequentialPiecePolicy> out;
  for (int i = first; i <= last; ++i) out.push_back({i, p});
  return out;
}

// The division rounds up: 64 MiB is 67108864 bytes, which at 1000000 bytes a piece is 67.1 and
// gives 68. At 3000000 it would be 23, so the minimum of 32 applies, as it does for every length
// above 2 MiB.
TEST(SequentialWindow, CoversSixtyFourMiBAndNeverFewerThanThirtyTwoPieces) {
  struct Case {
    int64_t piece_length;
    int pieces;
  } cases[] = {
      {16 << 10, 4096}, {256 << 10, 256}, {1 << 20, 64},       {2 << 20, 32}, {4 << 20, 32},
      {8 << 20, 32},    {16 << 20, 32},   {3'000'000, 32},     {1'000'000, 68},
  };
  for (const Case& c : cases) EXPECT_EQ(SequentialWindowPieces(c.piece_length), c.pieces) << c.piece_length;
}

// A piece shared by two files belongs to both ranges: a ends at byte 250 and b begins there, so
// both hold piece 2. The empty file keeps an entry, {2, 2}, so that range indexes still match file
// indexes.
TEST(SequentialWindow, FileRangesRoundOutwardAndEmptyFilesTouchNothing) {
  lt::file_storage fs;
  fs.set_piece_length(100);
  fs.add_file("t/a", 250);  // [0, 250): pieces 0-2
  fs.add_file("t/empty", 0);  // at 250, inside piece 2, but no byte
  fs.add_file("t/b", 50);   // [250, 300): piece 2
  fs.add_file("t/c", 100);  // [300, 400): piece 3
  fs.set_num_pieces(4);
  const std::vector<SequentialFilePieceRange> want = {{0, 3}, {2, 2}, {2, 3}, {3, 4}};
  EXPECT_EQ(SequentialFilePieceRanges(fs), want);
}

// Complete and skipped pieces do not use up the window: with 0-9 complete, 32 pieces reach to 41,
// and with 3-5 skipped, a window of four is 0, 1, 2 and 6. A piece shared by two files takes the
// higher priority whichever file comes first, so piece 5 is high in both orders, and a skipped
// neighbour does not hold it back.
TEST(SequentialWindow, SelectsTheFirstWantedIncompletePieces) {
  const std::vector<SequentialFilePieceRange> one_file = {{0, 100}};
  std::vector<bool> first_ten(100, false);
  for (int i = 0; i < 10; ++i) first_ten[static_cast<size_t>(i)] = true;

  struct Case {
    const char* name;
    int pieces;
    std::vector<SequentialFilePieceRange> ranges;
    std::vector<P> priorities;
    int window;
    std::vector<bool> complete;
    std::vector<SequentialPiecePolicy> want;
  } cases[] = {
      {"pieces 0-9 complete", 100, one_file, {kNormal}, 32, first_ten, run(10, 41, kNormal)},
      {"fewer wanted than the window", 10, {{0, 10}}, {kHigh}, 32, std::vector<bool>(10, false), run(0, 9, kHigh)},
      {"shared piece, high first", 10, {{0, 6}, {5, 10}}, {kHigh, kNormal}, 32, std::vector<bool>(10, false),
       [] {
         auto w = run(0, 5, kHigh);
         auto rest = run(6, 9, kNormal);
         w.insert(w.end(), rest.begin(), rest.end());
         return w;
       }()},
      {"shared piece, high second", 10, {{0, 6}, {5, 10}}, {kNormal, kHigh}, 32, std::vector<bool>(10, false),
       [] {
         auto w = run(0, 4, kNormal);
         auto rest = run(5, 9, kHigh);
         w.insert(w.end(), rest.begin(), rest.end());
         return w;
       }()},
      {"shared piece, other skipped", 10, {{0, 6}, {5, 10}}, {kHigh, kSkip}, 32, std::vector<bool>(10, false),
       run(0, 5, kHigh)},
      {"skipped file in the middle", 9, {{0, 3}, {3, 6}, {6, 9}}, {kNormal, kSkip, kNormal}, 4,
       std::vector<bool>(9, false), {{0, kNormal}, {1, kNormal}, {2, kNormal}, {6, kNormal}}},
      {"everything complete", 4, {{0, 4}}, {kNormal}, 32, std::vector<bool>(4, true), {}},
      {"nothing wanted", 4, {{0, 4}}, {kSkip}, 32, std::vector<bool>(4, false), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SelectSequentialPieces(c.pieces, c.ranges, c.priorities, c.window, c.complete);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The completion list needs one entry for each piece, and ranges need one priority each. A range
// may not leave [0, pieces), and a skipped file's range is checked too, as {4, 3} shows. Messages
// are compared exactly and count files from 0.
TEST(SequentialWindow, RefusesInconsistentInput) {
  struct Case {
    const char* name;
    int pieces;
    std::vector<SequentialFilePieceRange> ranges;
    std::vector<P> priorities;
    int window;
    size_t complete;
    std::string message;
  } cases[] = {
      {"completion list too short", 10, {{0, 10}}, {kNormal}, 32, 9, "顺序下载分片规划参数不一致"},
      {"negative piece count", -1, {}, {}, 32, 0, "顺序下载分片规划参数不一致"},
      {"ranges and priorities differ", 10, {{0, 10}}, {}, 32, 10, "顺序下载分片规划参数不一致"},
      {"empty window", 10, {{0, 10}}, {kNormal}, 0, 10, "顺序下载分片窗口必须大于 0"},
      {"range past the end", 10, {{0, 5}, {5, 11}}, {kNormal, kNormal}, 32, 10, "文件 1 的分片范围 [5,11) 越界"},
      {"range ends before it begins", 10, {{4, 3}}, {kSkip}, 32, 10, "文件 0 的分片范围 [4,3) 越界"},
      {"negative begin", 10, {{-1, 3}}, {kNormal}, 32, 10, "文件 0 的分片范围 [-1,3) 越界"},
      {"unknown priority", 10, {{0, 10}}, {static_cast<P>(7)}, 32, 10, "文件 0 的优先级 \"7\" 无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SelectSequentialPieces(c.pieces, c.ranges, c.priorities, c.window, std::vector<bool>(c.complete));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// A piece in both lists with a new priority is only set, not cleared first. Moving from 10-41 to
// 12-43 leaves 12-41 untouched. Cleared pieces keep the order of the old list, hence {5, 3} rather
// than sorted.
TEST(SequentialWindow, DiffClearsLeaversAndSetsNewcomersAndChangedPriorities) {
  struct Case {
    const char* name;
    std::vector<SequentialPiecePolicy> before, after;
    std::vector<int> clear;
    std::vector<SequentialPiecePolicy> set;
  } cases[] = {
      {"window moves by two", run(10, 41, kNormal), run(12, 43, kNormal), {10, 11}, run(42, 43, kNormal)},
      {"unchanged", run(0, 3, kHigh), run(0, 3, kHigh), {}, {}},
      {"priority changes in place", {{1, kNormal}, {2, kNormal}}, {{1, kNormal}, {2, kHigh}}, {}, {{2, kHigh}}},
      {"from nothing", {}, run(0, 2, kNormal), {}, run(0, 2, kNormal)},
      {"to nothing", {{5, kNormal}, {3, kHigh}}, {}, {5, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequentialWindowDiff d = DiffSequentialPiecePolicies(c.before, c.after);
    EXPECT_EQ(d.clear, c.clear);
    EXPECT_EQ(d.set, c.set);
  }
}

}  // namespace
}  // namespace qorv::torrent
