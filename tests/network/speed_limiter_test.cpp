#include "network/speed_limiter.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qorv::network {
namespace {

using namespace std::chrono_literals;

// Waits (really) until the fake clock has been asked for n sleeps.
bool waitForSleeps(const FakeClock& clock, size_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (clock.SleepLog().size() >= n && clock.Sleepers() > 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(SpeedLimiterTest, BurstIsTenthOfLimitButAtLeast128KiB) {
  struct Case {
    int64_t limit;
    int64_t burst;
  };
  for (Case c : {Case{1, 131072}, Case{1'310'719, 131072}, Case{2'000'000, 200'000},
                 Case{10'485'760, 1'048'576}}) {
    SpeedLimiter limiter(c.limit, std::make_shared<FakeClock>());
    ASSERT_NE(limiter.Bucket(), nullptr);
    EXPECT_EQ(limiter.Bucket()->Burst(), c.burst) << c.limit;
    EXPECT_DOUBLE_EQ(limiter.Bucket()->Rate(), static_cast<double>(c.limit));
  }
}

TEST(SpeedLimiterTest, NewBucketStartsFullAndSetLimitRefills) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter limiter(1000, clock);
  ASSERT_TRUE(limiter.Wait(Context::Background(), 131072));
  EXPECT_TRUE(clock->SleepLog().empty());
  EXPECT_NEAR(limiter.Bucket()->TokensAt(clock->Mono()), 0, 1e-6);

  limiter.SetLimit(1000);  // the same limit again still installs a full bucket
  EXPECT_DOUBLE_EQ(limiter.Bucket()->TokensAt(clock->Mono()), 131072);
  ASSERT_TRUE(limiter.Wait(Context::Background(), 131072));
  EXPECT_TRUE(clock->SleepLog().empty());
}

TEST(SpeedLimiterTest, ZeroOrNegativeLimitIsUnlimited) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter limiter(1000, clock);
  for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
    limiter.SetLimit(limit);
    EXPECT_EQ(limiter.GetLimit(), limit);
    EXPECT_EQ(limiter.Bucket(), nullptr);
    EXPECT_TRUE(limiter.Wait(Context::Background(), int64_t{1} << 40));
    EXPECT_TRUE(WaitDual(Context::Background(), &limiter, &limiter, int64_t{1} << 40));
  }
  EXPECT_TRUE(clock->SleepLog().empty());
}

TEST(SpeedLimiterTest, WaitDualReturnsAtOnceWithoutBucketsOrBytes) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter limited(1000, clock);
  SpeedLimiter unlimited(0, clock);
  EXPECT_TRUE(WaitDual(Context::Background(), nullptr, nullptr, 1 << 30));
  EXPECT_TRUE(WaitDual(Context::Background(), &unlimited, nullptr, 1 << 30));
  EXPECT_TRUE(WaitDual(Context::Background(), &limited, &limited, 0));
  EXPECT_TRUE(WaitDual(Context::Background(), &limited, &limited, -3));
  EXPECT_TRUE(clock->SleepLog().empty());
  EXPECT_DOUBLE_EQ(limited.Bucket()->TokensAt(clock->Mono()), 131072);  // nothing charged
}

TEST(SpeedLimiterTest, WaitDualSleepsForTheLongerDelayInSmallerBurstSteps) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter global(1 << 20, clock);  // burst 131072
  SpeedLimiter task(1 << 18, clock);    // burst 131072
  Status result;
  std::thread waiter([&] { result = WaitDual(Context::Background(), &global, &task, 300'000); });
  // Step 1 (131072) passes on the full buckets; step 2 (131072) waits 0.125 s
  // for the global and 0.5 s for the task bucket: one sleep of 0.5 s.
  ASSERT_TRUE(waitForSleeps(*clock, 1));
  clock->Advance(500ms);
  // Step 3 (37856 bytes) finds the task bucket empty again.
  ASSERT_TRUE(waitForSleeps(*clock, 2));
  clock->Advance(1s);
  waiter.join();
  ASSERT_TRUE(result);
  auto log = clock->SleepLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::chrono::nanoseconds(500ms));
  EXPECT_NEAR(std::chrono::duration<double>(log[1]).count(), 37856.0 / (1 << 18), 1e-6);
}

TEST(SpeedLimiterTest, CancelledWaiterReturnsAtOnceAndItsTokensReachTheNextWaiter) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter global(1'000'000, clock);
  SpeedLimiter task(1'000'000, clock);
  ASSERT_TRUE(WaitDual(Context::Background(), &global, &task, 131072));  // empties both

  auto ctx = Context::WithCancel(Context::Background());
  Status cancelled;
  std::thread waiter([&] { cancelled = WaitDual(ctx, &global, &task, 131072); });
  ASSERT_TRUE(waitForSleeps(*clock, 1));
  ctx->Cancel();
  waiter.join();  // no Advance: the wait ended with the cancellation
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));

  // Had the cancelled reservation stayed, the next waiter would need another
  // 0.131 s; with its tokens back, one refill period is enough.
  clock->Advance(131072us);
  size_t sleeps = clock->SleepLog().size();
  ASSERT_TRUE(WaitDual(Context::Background(), &global, &task, 131072));
  EXPECT_EQ(clock->SleepLog().size(), sleeps);
}

TEST(SpeedLimiterTest, SingleWaitHonoursCancellation) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter limiter(1000, clock);
  ASSERT_TRUE(limiter.Wait(nullptr, 131072));
  auto ctx = Context::WithCancel(Context::Background());
  Status st;
  std::thread waiter([&] { st = limiter.Wait(ctx, 500); });
  ASSERT_TRUE(waitForSleeps(*clock, 1));
  ctx->Cancel();
  waiter.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_NEAR(limiter.Bucket()->TokensAt(clock->Mono()), 0, 1e-6);  // the 500 went back
}

// Pushes `total` bytes through WaitDual from `workers` threads per task and
// gives the elapsed real time and the bytes that each task passed.
struct Pushed {
  double seconds;
  std::vector<int64_t> per_task;
};
Pushed push(SpeedLimiter& global, std::vector<std::unique_ptr<SpeedLimiter>>& tasks, int workers, int64_t total) {
  constexpr int64_t kPiece = 8 * 1024;
  std::atomic<int64_t> left{total};
  std::vector<std::atomic<int64_t>> passed(tasks.size());
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < tasks.size(); ++t) {
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, t] {
        while (left.fetch_sub(kPiece) > 0) {
          EXPECT_TRUE(WaitDual(Context::Background(), &global, tasks[t].get(), kPiece));
          passed[t] += kPiece;
        }
      });
    }
  }
  for (auto& th : threads) th.join();
  Pushed out{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), {}};
  for (auto& p : passed) out.per_task.push_back(p.load());
  return out;
}

TEST(SpeedLimiterTest, HoldsGlobalAndPerTaskLimitsInRealTime) {
  constexpr int64_t kGlobal = 1 << 20;  // 1 MiB/s
  constexpr int64_t kTask = 1 << 18;    // 256 KiB/s
  auto drain = [](SpeedLimiter& l) { ASSERT_TRUE(l.Wait(nullptr, l.Bucket()->Burst())); };

  {  // One task: its own limit binds.
    SpeedLimiter global(kGlobal);
    std::vector<std::unique_ptr<SpeedLimiter>> tasks;
    tasks.push_back(std::make_unique<SpeedLimiter>(kTask));
    drain(global);
    drain(*tasks[0]);
    int64_t total = kTask * 3 / 2;  // 1.5 s at the task limit
    Pushed p = push(global, tasks, 3, total);
    double rate = static_cast<double>(p.per_task[0]) / p.seconds;
    // Never faster than the limit; slower only by what a busy machine's
    // scheduling delays cost the pushing threads.
    EXPECT_LE(rate, kTask * 1.05) << p.seconds << " s";
    EXPECT_GE(rate, kTask * 0.8) << p.seconds << " s";
  }
  {  // Six tasks: together they would pass 1.5 MiB/s, the global limit binds.
    SpeedLimiter global(kGlobal);
    std::vector<std::unique_ptr<SpeedLimiter>> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back(std::make_unique<SpeedLimiter>(kTask));
    drain(global);
    int64_t total = kGlobal * 3 / 2;
    Pushed p = push(global, tasks, 2, total);
    int64_t sum = 0;
    for (int64_t n : p.per_task) sum += n;
    EXPECT_LE(static_cast<double>(sum) / p.seconds, kGlobal * 1.05) << p.seconds << " s";
    EXPECT_GE(static_cast<double>(sum) / p.seconds, kGlobal * 0.8) << p.seconds << " s";
    for (int64_t n : p.per_task) EXPECT_LE(static_cast<double>(n) / p.seconds, kTask * 1.05);
  }
}

}  // namespace
}  // namespace qorv::network
