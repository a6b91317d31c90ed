#include "downloader/chunk.h"

#include <gtest/gtest.h>

namespace qorv::downloader {
namespace {

using Kind = ClaimResult::Kind;

TEST(ChunkTest, ClaimIsCutAtEndAndMovesTheCursor) {
  Chunk c(0, 100, 199);
  ClaimResult r = c.TryClaim(100, 60);
  EXPECT_EQ(r.kind, Kind::kClaimed);
  EXPECT_EQ(r.bytes, 60);
  EXPECT_FALSE(r.reached_end);
  r = c.TryClaim(160, 60);
  EXPECT_EQ(r.kind, Kind::kClaimed);
  EXPECT_EQ(r.bytes, 40);
  EXPECT_TRUE(r.reached_end);
  EXPECT_EQ(c.Current(), 200);
  EXPECT_EQ(c.Remaining(), 0);
  EXPECT_EQ(c.TryClaim(200, 10).kind, Kind::kFinished);
}

TEST(ChunkTest, ClaimFromAStaleCursorIsLostAndWritesNothing) {
  Chunk c(0, 0, 999);
  ASSERT_TRUE(c.TryClaim(0, 100).claimed());
  // A hedged request that still believes the cursor is at 0.
  EXPECT_EQ(c.TryClaim(0, 100).kind, Kind::kLost);
  EXPECT_EQ(c.Current(), 100);
}

TEST(ChunkTest, RollbackOnlyWhileTheCursorIsAtTheClaimsEnd) {
  Chunk c(0, 0, 999);
  ASSERT_TRUE(c.TryClaim(0, 100).claimed());
  EXPECT_TRUE(c.RollbackClaim(0, 100));
  EXPECT_EQ(c.Current(), 0);

  ASSERT_TRUE(c.TryClaim(0, 100).claimed());
  ASSERT_TRUE(c.TryClaim(100, 50).claimed());  // another writer moved on
  EXPECT_FALSE(c.RollbackClaim(0, 100));
  EXPECT_EQ(c.Current(), 150);
}

TEST(ChunkTest, SnapshotCopiesCountersAndFlagsButNotTheHedgeMark) {
  Chunk c(3, 10, 59);
  c.Status = ChunkStatus::kDownloading;
  c.WorkerID = 7;
  ASSERT_TRUE(c.TryClaim(10, 20).claimed());
  c.AddDownloadedBytes(20);
  c.MarkResetRequired();
  c.setHedged(true);
  c.SetResolvedIP("10.0.0.1");

  ChunkPtr s = snapshotChunk(c);
  EXPECT_EQ(s->ID, 3);
  EXPECT_EQ(s->Start, 10);
  EXPECT_EQ(s->End(), 59);
  EXPECT_EQ(s->Current(), 30);
  EXPECT_EQ(s->DownloadedBytes(), 20);
  EXPECT_EQ(s->TotalBytes, 50);
  EXPECT_EQ(s->WorkerID, 7);
  EXPECT_EQ(s->Status, ChunkStatus::kDownloading);
  EXPECT_TRUE(s->RequiresReset());
  EXPECT_FALSE(s->isHedged());
  EXPECT_EQ(s->GetResolvedIP(), "10.0.0.1");
}

TEST(ChunkTest, StatusVocabularyRoundTrips) {
  for (ChunkStatus s : {ChunkStatus::kPending, ChunkStatus::kDownloading, ChunkStatus::kCompleted,
                        ChunkStatus::kFailed}) {
    ChunkStatus back = ChunkStatus::kPending;
    ASSERT_TRUE(ParseChunkStatus(ToString(s), &back));
    EXPECT_EQ(back, s);
  }
  ChunkStatus out = ChunkStatus::kCompleted;
  EXPECT_FALSE(ParseChunkStatus("stolen", &out));
  EXPECT_EQ(out, ChunkStatus::kCompleted);
}

}  // namespace
}  // namespace qorv::downloader
