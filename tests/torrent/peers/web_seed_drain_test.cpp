/*
 * Checks the gate that counts running web-seed requests and lets a caller wait until none has run
 * for a given time. Enter yields a release function, or the context's cause if it is cancelled
 * while there is no room. WaitQuiescent is measured against a steady clock from the moment of the
 * last release.
 */
#include "torrent/peers/web_seed_drain.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WebSeedDrainTest, CancelledWaitLeavesTheCountsAsTheyWere) {
  WebSeedRequestDrain drain(1);
  auto held = drain.Enter(Context::Background());
  ASSERT_TRUE(held);
  auto ctx = Context::WithCancel(Context::Background());
  // The one place is taken, so this Enter cannot succeed. Whether the cancel lands before or
  // during its wait, it must return the cause and leave the count alone.
  auto waiting = std::async(std::launch::async, [&] { return drain.Enter(ctx); });
  ctx->CancelWithCause(Error::New("task stopped"));
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "task stopped");
  EXPECT_EQ(drain.Active(), 1);
  (*held)();
  (*held)();
  // The release ran twice, and the second call must not take the count to -1.
  EXPECT_EQ(drain.Active(), 0);
  auto t0 = Clock::now();
  // Even with nothing active the wait lasts the full quiet period, as it cannot know that no
  // request is about to start.
  drain.WaitQuiescent(50ms);
  EXPECT_GE(Clock::now() - t0, 50ms);
}

// Releases come at about 100 and 200 ms, so a wait of 300 ms of quiet may end at about 500 ms at
// the earliest, not at 400.
TEST(WebSeedDrainTest, QuietPeriodStartsAfterTheLastRequestAndRestarts) {
  constexpr auto kQuiet = 300ms;
  WebSeedRequestDrain drain(2);
  auto first = drain.Enter(Context::Background());
  ASSERT_TRUE(first);
  Clock::time_point released, second_released;
  std::thread requests([&] {
    std::this_thread::sleep_for(100ms);
    // Stamped before the release, so the measured gap can come out longer than the real quiet time
    // but never shorter.
    released = Clock::now();
    (*first)();
    // A request inside the quiet period restarts the wait.
    std::this_thread::sleep_for(100ms);
    auto second = drain.Enter(Context::Background());
    second_released = Clock::now();
    (*second)();
  });
  drain.WaitQuiescent(kQuiet);
  const auto returned = Clock::now();
  // The thread writes both stamps, so it has to be joined before they are read. The return time is
  // taken first, to keep the join out of it.
  requests.join();
  EXPECT_GE(returned - released, kQuiet);
  EXPECT_GE(returned - second_released, kQuiet);
  EXPECT_EQ(drain.Active(), 0);
}

}  // namespace
}  // namespace qorv::torrent
