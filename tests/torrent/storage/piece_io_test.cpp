// Piece reads and writes across files and gaps, in parallel through the
// handle cache.

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "torrent/core/error.h"
#include "torrent/storage/piece_store.h"

namespace qorv::torrent {
namespace {

using torrent::testing::FileSpec;
using torrent::testing::Pattern;
using torrent::testing::SaveFolder;

// The tests drive one PieceStore through piece-relative reads and writes and compare the results
// with a byte string that the fixture builds for the whole torrent. Fixture lays the files out in
// a temporary folder, zeroes the gaps in that string and hands the layout to the store. WritePiece
// and ReadPiece then move whole pieces, while Expected cuts the matching slice out of the string.
// Pieces are not marked complete here, so the data files are looked up under their .part names.
// The last test runs the same calls from several threads with fewer handles allowed than there are
// files.
constexpr int64_t kIOPiece = 16384;

struct Fixture {
  SaveFolder folder;
  std::string content;  // the torrent's byte space
  std::unique_ptr<PieceStore> store;

  // Needs at least one spec, because the total size is the end of the last file. The piece count
  // is rounded up: 110000 bytes in pieces of 16384 give 7 pieces, the last one short.
  Fixture(const std::vector<FileSpec>& specs, int64_t max_handles = 0) {
    PieceStoreParams p;
    p.task_id = "t1";
    p.files = folder.Layout(specs, kIOPiece);
    p.piece_length = kIOPiece;
    p.total_size = p.files.back().End();
    p.piece_count = static_cast<int>((p.total_size + kIOPiece - 1) / kIOPiece);
    p.max_open_handles = max_handles;
    p.reporter = std::make_shared<FailureReporter>("t1");
    content = Pattern(static_cast<size_t>(p.total_size), 7);
    for (const auto& f : p.files) {
      // File indexes double as positions in p.files, so the neighbour in front is at index - 1.
      // Where files touch, prev.End() equals f.offset and the fill covers nothing.
      if (f.offset > 0 && f.index > 0) {
        const auto& prev = p.files[static_cast<size_t>(f.index - 1)];
        // The store takes nothing but zeros in a gap, so the pattern must be blanked there or
        // WritePiece would fail on a piece that reaches into one.
        std::fill(content.begin() + prev.End(), content.begin() + f.offset, '\0');
      }
    }
    // Moves p away, so everything derived from p.files and p.total_size has to be computed above
    // this line.
    store = std::make_unique<PieceStore>(std::move(p));
  }

  // Uses the store's own view of the piece for offset and length, so the short last piece gives a
  // short string.
  std::string Expected(int piece) const {
    PieceView v = store->Piece(piece);
    return content.substr(static_cast<size_t>(v.offset), static_cast<size_t>(v.length));
  }
  void WritePiece(int piece) {
    std::string bytes = Expected(piece);
    // A fatal assertion in a helper returns from the helper alone; the calling test runs on after
    // a failed write.
    IoResult r = store->WriteAt(store->Piece(piece), bytes, 0);
    ASSERT_TRUE(r.ok()) << r.err.Message();
  }
  std::string ReadPiece(int piece) {
    PieceView v = store->Piece(piece);
    // The 'x' fill exposes bytes that a read leaves untouched. With a zeroed buffer, a gap that
    // was never filled in would pass unnoticed.
    std::string buf(static_cast<size_t>(v.length), 'x');
    IoResult r = store->ReadAt(v, buf, 0);
    EXPECT_TRUE(r.ok()) << r.err.Message();
    return buf;
  }
};

// A selected file, a skipped one held wholly in boundary ranges (it shares
// pieces 2 and 3 with its neighbours), another selected file.
std::vector<FileSpec> threeFileSpecs() {
  // The files cover [0, 40000), [40000, 60000) and [60000, 110000). Piece 2 is [32768, 49152) and
  // takes the first 9152 bytes of b; piece 3 takes the other 10848. The two boundary ranges
  // therefore cover all 20000 bytes of b.
  return {{"c/a.bin", 40000}, {"c/b.bin", 20000, false, false, {{0, 9152}, {9152, 10848}}}, {"c/c.bin", 50000}};
}

TEST(PieceIoTest, ReadsAndWritesStopAtThePieceEnd) {
  Fixture fx(threeFileSpecs());
  PieceView last = fx.store->Piece(fx.store->PieceCount() - 1);
  ASSERT_LT(last.length, kIOPiece);
  std::string big(static_cast<size_t>(kIOPiece), 'w');
  // The last piece starts at 98304 and is 11696 bytes long, so from offset 100 there is room for
  // 11596 of the 16384 bytes. The part that fits is written and counted, and the error reports the
  // rest.
  IoResult w = fx.store->WriteAt(last, big, 100);
  EXPECT_EQ(w.n, last.length - 100);
  EXPECT_EQ(w.err, ErrShortWrite);
  std::string buf(static_cast<size_t>(kIOPiece), 'x');
  IoResult r = fx.store->ReadAt(last, buf, 100);
  EXPECT_EQ(r.n, last.length - 100);
  EXPECT_EQ(r.err, ErrEndOfFile);
  // Starting exactly at the piece end is the ordinary end-of-file result with a count of 0, not a
  // storage error.
  r = fx.store->ReadAt(last, buf, last.length);
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err, ErrEndOfFile);
  // An empty buffer succeeds, so a zero count alone does not mean the end of the piece.
  r = fx.store->ReadAt(last, std::span<char>(), 0);
  EXPECT_TRUE(r.ok());
}

TEST(PieceIoTest, SharedPieceReadsBackWholeWithOnlyTheSelectedFileOnDisk) {
  Fixture fx(threeFileSpecs());
  // Both pieces mix bytes of the skipped b with a selected file. They must read back whole
  // although b gets no file under either name.
  for (int p : {2, 3}) fx.WritePiece(p);
  EXPECT_EQ(fx.ReadPiece(2), fx.Expected(2));
  EXPECT_EQ(fx.ReadPiece(3), fx.Expected(3));
  EXPECT_TRUE(fx.folder.Exists("c/a.bin.part"));
  EXPECT_TRUE(fx.folder.Exists("c/c.bin.part"));
  EXPECT_FALSE(fx.folder.Exists("c/b.bin.part") || fx.folder.Exists("c/b.bin"));
}

TEST(PieceIoTest, GapsReadAsZerosAndTakeOnlyZeros) {
  // Piece 0: 10000 bytes of a, a 10000-byte gap, then b.
  Fixture fx({{"a.bin", 10000}, {"b.bin", 30000, true, false, {}, /*gap_before=*/10000}});
  fx.WritePiece(0);
  // Piece 1 begins inside the gap: 3616 zeros up to offset 20000, then 12768 bytes of b.
  fx.WritePiece(1);
  EXPECT_EQ(fx.ReadPiece(0), fx.Expected(0));
  EXPECT_EQ(fx.Expected(0).substr(10000, 6384), std::string(6384, '\0'));

  std::string dirty = fx.Expected(0);
  // Offset 12000 lies 2000 bytes into the gap. The gap bytes before it are still zero, yet the
  // write reports 10000 and not 12000: a refused gap segment counts for nothing.
  dirty[12000] = 'x';
  // Changes a's share from the pattern to 'n', so the file check at the end can tell this write
  // from the earlier WritePiece.
  std::fill(dirty.begin(), dirty.begin() + 10000, 'n');
  IoResult w = fx.store->WriteAt(fx.store->Piece(0), dirty, 0);
  EXPECT_EQ(w.n, 10000);
  EXPECT_TRUE(HasErrorCode(w.err, kErrStorage));
  EXPECT_NE(w.err.Message().find("torrent 文件间隙只允许写入零值"), std::string::npos);
  // The bytes before the gap were written.
  EXPECT_EQ(fx.folder.Read("a.bin.part"), std::string(10000, 'n'));
}

TEST(PieceIoTest, ParallelReadersAndWritersShareTheCache) {
  // A bound of 2 handles for 3 files: evictions happen all the time.
  Fixture fx(threeFileSpecs(), /*max_handles=*/2);
  const int pieces = fx.store->PieceCount();
  // The atomics start out false. Each flag is raised after the last block of its piece is written,
  // so a thread that sees true may compare that piece's bytes.
  std::vector<std::atomic<bool>> written(static_cast<size_t>(pieces));
  std::atomic<int> mismatches = 0;
  std::atomic<int> failures = 0;
  constexpr int kThreads = 6;
  constexpr int64_t kBlock = 4096;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same block orders and random picks on each run; the
      // interleaving of the threads still varies.
      std::mt19937 gen(static_cast<uint32_t>(t));
      // Striding by the thread count gives each piece a single writer. With 7 pieces and 6
      // threads, thread 0 writes pieces 0 and 6 and the others one each.
      for (int p = t; p < pieces; p += kThreads) {
        PieceView v = fx.store->Piece(p);
        std::vector<int64_t> blocks;
        for (int64_t off = 0; off < v.length; off += kBlock) blocks.push_back(off);
        std::shuffle(blocks.begin(), blocks.end(), gen);
        for (int64_t off : blocks) {
          // The last block may be short: a piece of 11696 bytes is written as 4096, 4096 and 3504.
          const int64_t n = std::min(kBlock, v.length - off);
          IoResult r = fx.store->WriteAt(v, std::string_view(fx.content).substr(static_cast<size_t>(v.offset + off), static_cast<size_t>(n)), off);
          if (!r.ok()) ++failures;
        }
        written[static_cast<size_t>(p)] = true;
        // Read back random ranges of every piece written so far.
        for (int k = 0; k < 20; ++k) {
          const int q = static_cast<int>(gen() % static_cast<uint32_t>(pieces));
          // Another thread may still be writing this piece, so its contents are not yet defined
          // for the comparison.
          if (!written[static_cast<size_t>(q)]) continue;
          PieceView w = fx.store->Piece(q);
          const int64_t off = static_cast<int64_t>(gen() % static_cast<uint32_t>(w.length));
          // Trimmed to the end of the piece, since a longer buffer would return ErrEndOfFile and
          // be counted as a failure.
          std::string buf(static_cast<size_t>(std::min<int64_t>(kBlock, w.length - off)), 'x');
          IoResult r = fx.store->ReadAt(w, buf, off);
          if (!r.ok()) ++failures;
          if (buf != fx.content.substr(static_cast<size_t>(w.offset + off), buf.size())) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mismatches, 0);
  // A last pass on one thread checks the whole content, including pieces that the random picks may
  // have missed.
  for (int p = 0; p < pieces; ++p) EXPECT_EQ(fx.ReadPiece(p), fx.Expected(p)) << p;
  // Reading all pieces touched both selected files and the shared pieces, and the bound on open
  // handles must still hold afterwards.
  EXPECT_LE(fx.store->OpenFiles().size(), 2u);
}

}  // namespace
}  // namespace qorv::torrent
