#include "downloader/request_window.h"

#include <gtest/gtest.h>

#include <chrono>

#include "downloader/chunk_scheduler.h"
#include "downloader/test_sizes.h"

namespace qorv::downloader {
namespace {

using testutil::kKiB;
using testutil::kMiB;

using namespace std::chrono_literals;

struct StealRaceCase {
  const char* name;
  int64_t rest;         // of the victim's chunk when its window is asked for
  int64_t window_size;  // learnt so far
  int64_t advanced;     // bytes the victim wrote before the steal
  bool smart;
};

class WindowStealTest : public ::testing::TestWithParam<StealRaceCase> {};

// Whatever a steal takes from a chunk, the bytes its holder has already
// asked for stay the holder's: a steal never makes the server send bytes
// that end up unused.
TEST_P(WindowStealTest, AStealNeverReachesIntoTheRequestedWindow) {
  const StealRaceCase& tc = GetParam();
  constexpr int64_t kStart = 3 * kMiB;
  auto chunk = std::make_shared<Chunk>(0, kStart, kStart + tc.rest - 1);
  ChunkScheduler sched({chunk});
  ASSERT_EQ(sched.GetPendingChunk(0), chunk);

  RequestWindow window(true, WindowHistory{1ms, tc.window_size});
  const int64_t window_end = window.NextEnd(chunk->Current(), chunk->End());
  ASSERT_GE(window_end, chunk->Current());
  ASSERT_LE(window_end, chunk->End());
  if (tc.advanced > 0) {
    ASSERT_TRUE(chunk->TryClaim(kStart, tc.advanced).claimed());
  }

  ChunkPtr stolen = sched.StealWork(1, 0, tc.smart);
  EXPECT_GE(chunk->End(), window_end);
  if (stolen) {
    EXPECT_GT(stolen->Start, window_end);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowStealTest,
    ::testing::Values(StealRaceCase{"large_rest", 40 * kMiB, RequestWindow::kMinWindow, 0, false},
                      StealRaceCase{"rest_below_two_windows", 3 * kMiB, RequestWindow::kMinWindow, 0, false},
                      StealRaceCase{"smallest_splittable_rest", 512 * kKiB + 2, RequestWindow::kMinWindow, 0, false},
                      StealRaceCase{"rest_no_steal_may_split", 512 * kKiB, RequestWindow::kMinWindow, 0, false},
                      StealRaceCase{"large_window", 20 * kMiB, 16 * kMiB, 0, false},
                      StealRaceCase{"victim_moved_on", 5 * kMiB, RequestWindow::kMinWindow, 300 * kKiB, false},
                      StealRaceCase{"odd_rest_moved_on", 3 * kMiB + 1, 2 * kMiB, 1, false},
                      StealRaceCase{"smart_steal", 3 * kMiB, 2 * kMiB, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestWindowTest, UnwindowedTransfersAndUnsplittableRestsAskForEverything) {
  RequestWindow plain(false, {});
  EXPECT_EQ(plain.NextEnd(100, 100 + 64 * kMiB), 100 + 64 * kMiB);
  RequestWindow windowed(true, {});
  EXPECT_EQ(windowed.NextEnd(0, ChunkScheduler::kMinStealRemainder - 1), ChunkScheduler::kMinStealRemainder - 1);
  // Before anything was measured a window is the smallest one.
  EXPECT_EQ(windowed.NextEnd(0, 64 * kMiB - 1), RequestWindow::kMinWindow - 1);
}

struct SizingCase {
  const char* name;
  Duration first_wait;
  Duration second_wait;  // a second window's wait; 0 for none
  int64_t bytes;
  Duration body_time;
  int64_t want_size;
};

class WindowSizingTest : public ::testing::TestWithParam<SizingCase> {};

TEST_P(WindowSizingTest, WindowLastsThirtyTwoOfTheShortestRoundTrips) {
  const SizingCase& tc = GetParam();
  RequestWindow window(true, {});
  window.Measured(tc.first_wait, tc.bytes, tc.body_time);
  if (tc.second_wait > Duration::zero()) window.Measured(tc.second_wait, tc.bytes, tc.body_time);
  EXPECT_EQ(window.history().size, tc.want_size);
  EXPECT_EQ(window.NextEnd(0, 1024 * kMiB), tc.want_size - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowSizingTest,
    ::testing::Values(
        // 200 MB/s with a 1 ms round trip: 32 ms of transfer.
        SizingCase{"rate_times_round_trips", 1ms, 0ms, 200'000'000, 1s, 6'400'000},
        // A later, slower answer (the server busy elsewhere) keeps the shortest.
        SizingCase{"slow_answer_keeps_the_floor", 1ms, 10ms, 200'000'000, 1s, 6'400'000},
        SizingCase{"faster_answer_lowers_the_floor", 1ms, 500us, 200'000'000, 1s, 3'200'000},
        SizingCase{"loopback_stays_at_the_minimum", 50us, 0ms, 50'000'000, 1s, RequestWindow::kMinWindow},
        SizingCase{"long_fat_link_is_capped", 200ms, 0ms, 1'000'000'000, 1s, RequestWindow::kMaxWindow},
        SizingCase{"nothing_measured_keeps_the_size", 0ms, 0ms, 100'000'000, 0s, RequestWindow::kMinWindow}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestWindowTest, HistoryCarriesTheSizeAndIsClamped) {
  EXPECT_EQ(RequestWindow(true, WindowHistory{1ms, 5 * kMiB}).NextEnd(0, 1024 * kMiB), 5 * kMiB - 1);
  EXPECT_EQ(RequestWindow(true, WindowHistory{1ms, 1}).history().size, RequestWindow::kMinWindow);
  EXPECT_EQ(RequestWindow(true, WindowHistory{1ms, 1024 * kMiB}).history().size, RequestWindow::kMaxWindow);
}

}  // namespace
}  // namespace qorv::downloader
