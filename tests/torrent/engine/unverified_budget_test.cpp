// The cap on a task's written, unverified bytes: the budget's arithmetic,
// and the disk back-end holding back the write that would start a new
// piece until a hash makes room (or the hold has stalled long enough).

#include "torrent/engine/unverified_budget.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "disk_io_rig.h"
#include "engine_rig.h"
#include "loopback_session.h"

namespace qorv::torrent {
namespace {

using detail::UnverifiedBudget;
using Clock = UnverifiedBudget::Clock;
constexpr int kBlock = 16 * 1024;

TEST(UnverifiedBudget, NoCapNeverHolds) {
  for (int64_t limit : {0, -1}) {
    UnverifiedBudget b(limit);
    const auto t = Clock::now();
    for (int p = 0; p < 100; ++p) EXPECT_EQ(b.Admit(p, kBlock, t), 0u) << limit;
    EXPECT_EQ(b.Unverified(), 100 * kBlock);
  }
}

TEST(UnverifiedBudget, NewPiecesWaitAtTheCapAndGoWhenAPieceIsVerified) {
  UnverifiedBudget b(2 * kBlock);
  const auto t = Clock::now();
  EXPECT_EQ(b.Admit(0, kBlock, t), 0u);  // the first piece always starts
  EXPECT_EQ(b.Admit(0, kBlock, t), 0u);  // a piece under way always takes its blocks
  EXPECT_EQ(b.Admit(0, kBlock, t), 0u);  // even past the cap
  const uint64_t held = b.Admit(1, kBlock, t);
  ASSERT_NE(held, 0u);
  int ran = 0;
  b.Written(held, [&] { ++ran; });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(b.Admit(1, kBlock, t), 0u);  // piece 1 is under way now
  EXPECT_TRUE(b.Settle(7, t).empty());   // a piece never written settles nothing
  auto go = b.Settle(0, t);              // 2 blocks of piece 1 left: at the cap, not above
  ASSERT_EQ(go.size(), 1u);
  go.front()();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(b.Unverified(), 2 * kBlock);
  EXPECT_EQ(b.Held(), 0u);
}

TEST(UnverifiedBudget, AHoldLetGoBeforeItsWriteEndsCompletesOnTheWrite) {
  UnverifiedBudget b(kBlock);
  const auto t = Clock::now();
  EXPECT_EQ(b.Admit(0, kBlock, t), 0u);
  const uint64_t held = b.Admit(1, kBlock, t);
  ASSERT_NE(held, 0u);
  EXPECT_TRUE(b.Settle(0, t).size() == 0);  // released, but its write has not ended
  EXPECT_EQ(b.Held(), 0u);
  int ran = 0;
  b.Written(held, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(UnverifiedBudget, AStalledHoldIsLetGoOldestFirst) {
  UnverifiedBudget b(kBlock);
  const auto t = Clock::now();
  EXPECT_EQ(b.Admit(0, kBlock, t), 0u);
  const uint64_t first = b.Admit(1, kBlock, t);
  const uint64_t second = b.Admit(2, kBlock, t);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  std::vector<uint64_t> ran;
  b.Written(first, [&] { ran.push_back(first); });
  b.Written(second, [&] { ran.push_back(second); });
  EXPECT_TRUE(b.ReleaseStalled(t + UnverifiedBudget::kStallRelease / 2).empty());
  auto go = b.ReleaseStalled(t + UnverifiedBudget::kStallRelease);
  ASSERT_EQ(go.size(), 1u);
  go.front()();
  EXPECT_EQ(ran, std::vector<uint64_t>{first});
  // The next one waits a whole interval again.
  EXPECT_TRUE(b.ReleaseStalled(t + UnverifiedBudget::kStallRelease * 3 / 2).empty());
  for (auto& f : b.ReleaseAll()) f();
  EXPECT_EQ(ran, (std::vector<uint64_t>{first, second}));
}

// Through the disk back-end: libtorrent hears of the write that starts a
// second piece only after the first piece's hash, and async_write says
// "exceeded" so that it reads no more from that peer meanwhile.
TEST(UnverifiedBudget, TheDiskBackEndHoldsTheWriteThatStartsANewPiece) {
  testing::TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.files = {{"a.bin", 5 * kBlock}};
  testing::TaskRig rig(recipe);
  testing::DiskIORig disk({}, nullptr, /*max_unverified_bytes=*/kBlock);
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);
  ASSERT_EQ(rig.info().piece_length(), kBlock);

  ASSERT_FALSE(disk.Write(bound.index, 0, 0, rig.PieceBytes(0)));
  bool done = false;
  const std::string second = rig.PieceBytes(1);
  const lt::peer_request r{lt::piece_index_t(1), 0, kBlock};
  EXPECT_TRUE(disk.disk().async_write(bound.index, r, second.data(), nullptr,
                                      [&](const lt::storage_error& e) {
                                        EXPECT_FALSE(e) << e.ec.message();
                                        done = true;
                                      }));
  EXPECT_FALSE(disk.RunUntil([&] { return done; }, std::chrono::milliseconds(300)));
  auto h = disk.Hash(bound.index, rig.info(), 0, true, false);
  ASSERT_FALSE(h.error);
  EXPECT_TRUE(disk.RunUntil([&] { return done; }));
  // Piece 1 is under way and at the cap; piece 2 waits, and with no
  // verification coming it is let go after the stall interval.
  done = false;
  const std::string third = rig.PieceBytes(2);
  const lt::peer_request r2{lt::piece_index_t(2), 0, kBlock};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(disk.disk().async_write(bound.index, r2, third.data(), nullptr,
                                      [&](const lt::storage_error&) { done = true; }));
  EXPECT_TRUE(disk.RunUntil([&] { return done; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, UnverifiedBudget::kStallRelease);
  // The held bytes were written all along.
  EXPECT_EQ(disk.Read(bound.index, 2, 0, kBlock).bytes, third);
}


// End to end with a real peer and a cap of a few pieces: the download is
// held back piece by piece and still completes with the right data.
TEST(UnverifiedBudget, ATaskUnderATightCapStillCompletes) {
  testing::TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.files = {{"a.bin", 3'000'000}};
  testing::TaskRig rig(recipe);
  testing::LoopbackSession seeder("127.0.0.2");
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  cfg.MaxUnverifiedBytes = 4 * kBlock;
  {
    testing::EngineRun run(rig, cfg);
    ASSERT_TRUE(run.ok());
    run.ConnectPeer(seeder.Endpoint());
    ASSERT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent());
    ASSERT_TRUE(run.Stop());
  }
  std::ifstream in(rig.FinalPath(0), std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == rig.Bytes());
}

}  // namespace
}  // namespace qorv::torrent
