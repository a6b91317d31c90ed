/*
 * Pins the rules of ChunkScheduler one call at a time, on a single thread and without I/O: which
 * chunk a worker gets, how a steal cuts a victim, when a chunk may be hedged, and how completion,
 * failure and reset change the counts. Most tests build chunks that are already in flight with
 * held(), pass them to a scheduler and call it as a worker would. The scheduler works on the very
 * chunks it was given, so the tests read its effects through their own pointers, whereas
 * GetAllChunks returns copies.
 */
#include "downloader/chunk_scheduler.h"
#include "downloader/test_sizes.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace qorv::downloader {
namespace {

using testutil::kKiB;
using testutil::kMiB;

// A chunk held by `worker` whose cursor sits `remaining` bytes before its end.
ChunkPtr held(int id, int64_t start, int64_t size, int64_t remaining, int worker, bool splittable = true) {
  // End is inclusive, hence the - 1. The cursor set below is the next byte to claim: remaining ==
  // size puts it on the first byte, and remaining == 0 puts it one past End.
  auto c = std::make_shared<Chunk>(id, start, start + size - 1);
  c->Status = ChunkStatus::kDownloading;
  c->WorkerID = worker;
  c->Splittable = splittable;
  c->StoreCurrent(start + size - remaining);
  return c;
}

TEST(ChunkSchedulerTest, PendingChunksAreHandedOutInListOrder) {
  auto a = std::make_shared<Chunk>(0, 0, 9);
  auto b = std::make_shared<Chunk>(1, 10, 19);
  a->Status = ChunkStatus::kCompleted;
  // The null entry must be skipped and not counted, so the total below is 2. The completed chunk
  // is passed over, which leaves b as the only one to hand out.
  ChunkScheduler s({a, nullptr, b});
  ChunkPtr got = s.GetPendingChunk(5);
  ASSERT_EQ(got, b);
  EXPECT_EQ(got->Status, ChunkStatus::kDownloading);
  EXPECT_EQ(got->WorkerID, 5);
  EXPECT_TRUE(got->Splittable);
  EXPECT_EQ(s.GetPendingChunk(6), nullptr);
  EXPECT_EQ(s.GetStats().total, 2);
}

struct StealCase {
  const char* name;
  int64_t remaining;  // of a 64 MiB victim
  double speed;
  bool smart;
  int64_t want_stolen;  // 0: no steal
};

class StealSizeTest : public ::testing::TestWithParam<StealCase> {};

TEST_P(StealSizeTest, StealsTheFarPartOfTheRemainder) {
  const StealCase& tc = GetParam();
  ChunkPtr victim = held(0, 0, 64 * kMiB, tc.remaining, 1);
  // Saved before the steal, because StealWork lowers the victim's End in place.
  const int64_t old_end = victim->End();
  const int64_t current = victim->Current();
  ChunkScheduler s({victim});

  ChunkPtr got = s.StealWork(2, tc.speed, tc.smart);
  if (tc.want_stolen == 0) {
    // A refused steal must leave the victim exactly as it was, or bytes would belong to no chunk.
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(victim->End(), old_end);
    EXPECT_EQ(victim->TotalBytes, 64 * kMiB);
    return;
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->End() - got->Start + 1, tc.want_stolen);
  EXPECT_EQ(got->TotalBytes, tc.want_stolen);
  // The thief takes the tail and the victim keeps the front, with no gap or overlap. In plain_half
  // the cursor is at 24 MiB, so the thief gets 44 to 64 MiB and the victim now ends just before 44
  // MiB.
  EXPECT_EQ(got->End(), old_end);
  EXPECT_EQ(got->Current(), got->Start);
  EXPECT_EQ(got->Status, ChunkStatus::kDownloading);
  EXPECT_EQ(got->WorkerID, 2);
  EXPECT_EQ(victim->End() + 1, got->Start);
  // End + 1 equals the victim's size only because it starts at byte 0.
  EXPECT_EQ(victim->TotalBytes, victim->End() + 1);
  EXPECT_GE(victim->End() - current + 1, ChunkScheduler::kMinSplitPart);
}

// A plain steal takes half of the remainder. A smart one takes the smaller of that half and a cap
// that depends on the speed: at 1 MiB/s the cap of 5 MiB beats half of 40 MiB, while at 10 MiB/s
// half of 3 MiB, 1536 KiB, lies below the cap. A remainder of exactly 512 KiB is refused; two
// bytes more split into two parts of 256 KiB + 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, StealSizeTest,
    ::testing::Values(StealCase{"plain_half", 40 * kMiB, 0, false, 20 * kMiB},
                      StealCase{"smart_speed_zero_caps_at_2MiB", 40 * kMiB, 0, true, 2 * kMiB},
                      StealCase{"smart_1MiBps_caps_at_5MiB", 40 * kMiB, 1.0 * kMiB, true, 5 * kMiB},
                      StealCase{"smart_cap_above_half_takes_half", 3 * kMiB, 10.0 * kMiB, true, 1536 * kKiB},
                      StealCase{"exactly_512KiB_is_never_split", 512 * kKiB, 0, false, 0},
                      StealCase{"just_above_512KiB_splits", 512 * kKiB + 2, 0, false, 256 * kKiB + 1},
                      StealCase{"smart_half_not_changed_below_cap", 1 * kMiB, 0, true, 512 * kKiB}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkSchedulerTest, TiesGoToTheEarlierChunkAndOwnChunksAreNeverStolen) {
  // Worker 3's own chunk has by far the most left, so it would be the victim if a worker could
  // steal from itself.
  ChunkPtr own = held(0, 0, 64 * kMiB, 60 * kMiB, 3);
  ChunkPtr first = held(1, 64 * kMiB, 8 * kMiB, 8 * kMiB, 1);
  ChunkPtr second = held(2, 72 * kMiB, 8 * kMiB, 8 * kMiB, 2);
  ChunkScheduler s({own, first, second});
  ChunkPtr got = s.StealWork(3, 0, false);
  ASSERT_NE(got, nullptr);
  // Shows which chunk was cut: a steal from second would start at 76 MiB, not right after first.
  EXPECT_EQ(got->Start, first->End() + 1);
  EXPECT_EQ(own->End(), 64 * kMiB - 1);
}

// Each chunk has at least 8 MiB left, so none is refused for its size; only its status or its
// Splittable flag rules it out.
TEST(ChunkSchedulerTest, PendingCompletedAndUnsplittableChunksAreNotVictims) {
  ChunkPtr pending = std::make_shared<Chunk>(0, 0, 64 * kMiB - 1);
  ChunkPtr completed = held(1, 64 * kMiB, 8 * kMiB, 8 * kMiB, 1);
  completed->Status = ChunkStatus::kCompleted;
  ChunkPtr fixed = held(2, 72 * kMiB, 8 * kMiB, 8 * kMiB, 2, /*splittable=*/false);
  ChunkScheduler s({pending, completed, fixed});
  EXPECT_EQ(s.StealWork(9, 0, false), nullptr);
}

TEST(ChunkSchedulerTest, NewChunksContinueTheTasksIdSequence) {
  ChunkList list;
  for (int i = 0; i < 8; ++i) list.push_back(held(i, i * 64 * kMiB, 64 * kMiB, 64 * kMiB, i));
  ChunkScheduler s(list);
  // The list uses IDs 0 to 7, so new chunks must go on from 8. The scheduler finds chunks by ID in
  // calls such as MarkCompleted, so a repeated ID would be ambiguous.
  EXPECT_EQ(s.StealWork(100, 0, false)->ID, 8);
  EXPECT_EQ(s.StealWork(101, 0, false)->ID, 9);
  EXPECT_EQ(s.GetAllChunks().size(), 10u);
}

TEST(ChunkSchedulerTest, SnapshotsSeeTheShortenedVictimAndTheNewChunk) {
  ChunkPtr victim = held(0, 0, 8 * kMiB, 8 * kMiB, 0);
  ChunkScheduler s({victim});
  ASSERT_NE(s.StealWork(1, 0, false), nullptr);
  ChunkList all = s.GetAllChunks();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->End(), 4 * kMiB - 1);
  EXPECT_EQ(all[0]->TotalBytes, 4 * kMiB);
  EXPECT_EQ(all[1]->Start, 4 * kMiB);
  // The snapshot holds a different object with the new values, not the live chunk.
  EXPECT_NE(all[0], victim);
}

struct HedgeCase {
  const char* name;
  int64_t remaining;
  bool splittable;
  bool qualifies;
};

class HedgeTargetTest : public ::testing::TestWithParam<HedgeCase> {};

TEST_P(HedgeTargetTest, QualifiesNearItsEnd) {
  const HedgeCase& tc = GetParam();
  ChunkPtr c = held(0, 0, 4 * kMiB, tc.remaining, 1, tc.splittable);
  ChunkScheduler s({c});
  ChunkPtr got = s.FindHedgeTarget(2);
  EXPECT_EQ(got != nullptr, tc.qualifies);
  // FindHedgeTarget sets the hedged flag itself, and only on a chunk it returns.
  EXPECT_EQ(c->isHedged(), tc.qualifies);
}

// At least 64 KiB must be left. A splittable chunk qualifies only up to 512 KiB, the size at which
// a steal is refused, so a larger one is left to be split; an unsplittable chunk has no such upper
// limit.
INSTANTIATE_TEST_SUITE_P(Cases, HedgeTargetTest,
                         ::testing::Values(HedgeCase{"exactly_64KiB", 64 * kKiB, false, true},
                                           HedgeCase{"below_64KiB", 64 * kKiB - 1, false, false},
                                           HedgeCase{"splittable_at_512KiB", 512 * kKiB, true, true},
                                           HedgeCase{"splittable_above_512KiB", 512 * kKiB + 1, true, false},
                                           HedgeCase{"unsplittable_large", 3 * kMiB, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkSchedulerTest, HedgeTakesTheSmallestRemainderOnceUntilCleared) {
  // Has the smallest remainder of the three, but belongs to the worker that asks and so is never
  // offered to it.
  ChunkPtr own = held(0, 0, 1 * kMiB, 100 * kKiB, 2, false);
  ChunkPtr big = held(1, 1 * kMiB, 1 * kMiB, 300 * kKiB, 1, false);
  ChunkPtr small = held(2, 2 * kMiB, 1 * kMiB, 200 * kKiB, 1, false);
  ChunkScheduler s({own, big, small});
  EXPECT_EQ(s.FindHedgeTarget(2), small);
  EXPECT_EQ(s.FindHedgeTarget(2), big);
  EXPECT_EQ(s.FindHedgeTarget(2), nullptr);
  // False means the chunk is already hedged; for the unknown ID 99 below, it means there is no
  // such chunk.
  EXPECT_FALSE(s.MarkHedged(2));
  s.ClearHedged(2);
  EXPECT_FALSE(small->isHedged());
  EXPECT_TRUE(s.MarkHedged(2));
  EXPECT_FALSE(s.MarkHedged(99));
}

TEST(ChunkSchedulerTest, CompletionIsCountedOnceAndFailureUndoesIt) {
  ChunkPtr a = held(0, 0, 10, 0, 0);
  ChunkPtr b = held(1, 10, 10, 0, 1);
  ChunkScheduler s({a, b});
  s.MarkCompleted(0);
  // If the repeat were counted, two completions for two chunks would report the download finished
  // while chunk 1 is still open.
  s.MarkCompleted(0);
  EXPECT_FALSE(s.IsAllCompleted());
  s.MarkCompleted(1);
  EXPECT_TRUE(s.IsAllCompleted());
  EXPECT_FALSE(b->Splittable);
  // A failure after completion takes the count back down and returns the chunk to the queue.
  s.MarkFailed(1);
  EXPECT_FALSE(s.IsAllCompleted());
  EXPECT_EQ(b->Status, ChunkStatus::kPending);
  auto st = s.GetStats();
  EXPECT_EQ(st.completed, 1);
  EXPECT_EQ(st.pending, 1);
}

TEST(ChunkSchedulerTest, ResetRequiredChunksStartOverFromTheirFirstByte) {
  ChunkPtr a = held(0, 0, 100, 0, 0);
  a->StoreDownloadedBytes(100);
  a->MarkResetRequired();
  ChunkPtr b = held(1, 100, 100, 50, 1);
  b->StoreDownloadedBytes(50);
  ChunkScheduler s({a, b});
  // Chunk 0 is counted as completed before the reset, so the reset must also lower that count, or
  // its bytes would never be fetched again.
  s.MarkCompleted(0);
  EXPECT_EQ(s.ResetRequiredChunks(), 1);
  EXPECT_EQ(a->Status, ChunkStatus::kPending);
  EXPECT_EQ(a->Current(), 0);
  EXPECT_EQ(a->DownloadedBytes(), 0);
  EXPECT_FALSE(a->RequiresReset());
  EXPECT_FALSE(a->Splittable);
  EXPECT_EQ(s.GetStats().completed, 0);
  // Not marked for reset, so its progress stays.
  EXPECT_EQ(b->DownloadedBytes(), 50);
}

TEST(ChunkSchedulerTest, SuccessfulIPsAreDistinctFromLiveOrFinishedChunks) {
  ChunkPtr a = held(0, 0, 10, 10, 0);
  ChunkPtr b = held(1, 10, 10, 10, 1);
  ChunkPtr c = held(2, 20, 10, 10, 2);
  ChunkPtr d = std::make_shared<Chunk>(3, 30, 39);  // pending: not counted
  a->SetResolvedIP("192.0.2.1");
  b->SetResolvedIP("192.0.2.1");
  c->Status = ChunkStatus::kCompleted;
  d->SetResolvedIP("192.0.2.9");
  ChunkScheduler s({a, b, c, d});
  // Sets the address by chunk ID, here on a chunk that is already completed, which still counts.
  s.UpdateResolvedIP(2, "192.0.2.2");
  auto ips = s.GetSuccessfulIPs();
  // Sorted so that the comparison does not depend on the order in which the addresses come back.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(ChunkScheduler({}).GetSuccessfulIPs().empty());
}

// The victim's worker claims from the cursor it read before the steal; its
// grant is cut at the lowered End so the stolen bytes stay with the thief.
TEST(ChunkSchedulerTest, ClaimAfterAStealNeverPassesTheNewEnd) {
  ChunkPtr victim = held(0, 0, 8 * kMiB, 8 * kMiB, 0);
  ChunkScheduler s({victim});
  const int64_t cursor = victim->Current();
  ChunkPtr stolen = s.StealWork(1, 0, false);
  ASSERT_NE(stolen, nullptr);
  // Asks for 16 MiB from cursor 0. The steal has halved the 8 MiB chunk, so the grant is cut to 4
  // MiB and ends where the stolen chunk starts.
  ClaimResult r = victim->TryClaim(cursor, 16 * kMiB);
  ASSERT_TRUE(r.claimed());
  EXPECT_EQ(cursor + r.bytes, stolen->Start);
  EXPECT_TRUE(r.reached_end);
}

}  // namespace
}  // namespace qorv::downloader
