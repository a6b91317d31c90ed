/*
 * Drives WorkerCuller through simulated seconds and checks which worker contexts it cancels. A
 * fixture pass credits bytes to workers, moves the fake clock and calls Tick, which compares an
 * active worker's speed with the average of the active ones and acts once the run of low results
 * is long enough. Outcomes are read from the returned actions, from Done() on the registered
 * contexts and from View. The last test lets Run do the measuring on a second thread, so it has to
 * synchronise with that thread.
 */
#include "downloader/worker_culling.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"

namespace qorv::downloader {
namespace {

using namespace std::chrono_literals;

// A culler on a fake clock with workers whose attempts are real Contexts.
class CullerFixture : public ::testing::Test {
 protected:
  explicit CullerFixture(WorkerCullerOptions options = {}) : culler_(options, clock_) { culler_.SetEnabled(true); }

  // The returned context is the one a cull cancels, so tests see the cull as Done() turning true.
  ContextPtr addWorker(int id) {
    auto ctx = Context::WithCancel(Context::Background());
    culler_.Register(id, ctx);
    culler_.SetActive(id, true);
    return ctx;
  }
  // One second passes with the given bytes per worker, then a measurement.
  std::vector<WorkerCuller::CullAction> second(std::initializer_list<std::pair<int, int64_t>> bytes) {
    // Bytes go in before the clock moves, so they belong to the window Tick closes; over one
    // second the count equals the speed in B/s.
    for (auto [id, n] : bytes) culler_.AddBytes(id, n);
    clock_->Advance(1s);
    return culler_.Tick();
  }

  // Must stay declared before culler_: members are initialised in declaration order, and the
  // culler's constructor takes this clock.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  WorkerCuller culler_;
};

// The average includes the slow worker: (1000 + 100) / 2 = 550, and 100 / 550 is about 0.18. Two
// low passes only raise the streak; the third culls and puts it back to 0.
TEST_F(CullerFixture, SlowWorkerOfA1000To100PairIsCulledAfterThreeMeasurements) {
  ContextPtr fast = addWorker(0);
  ContextPtr slow = addWorker(1);
  Logger::Get().SetDebug(true);
  LogCapture logs;
  EXPECT_TRUE(second({{0, 1000}, {1, 100}}).empty());
  EXPECT_TRUE(second({{0, 1000}, {1, 100}}).empty());
  EXPECT_EQ(culler_.View(1)->lowStreak, 2);
  auto actions = second({{0, 1000}, {1, 100}});
  Logger::Get().SetDebug(true);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].id, 1);
  EXPECT_DOUBLE_EQ(actions[0].speed, 100);
  EXPECT_DOUBLE_EQ(actions[0].avg, 550);
  EXPECT_NEAR(actions[0].ratio, 0.18, 0.005);
  EXPECT_TRUE(slow->Done());
  EXPECT_FALSE(fast->Done());
  EXPECT_EQ(culler_.View(1)->lowStreak, 0);
  EXPECT_TRUE(logs.Contains("[DEBUG][Culling] Worker 1 速率过低: speed=100 B/s, avg=550 B/s, ratio=0.18 -> 重连"));
}

// The average is 600 and 200 / 600 = 0.33 does not count as low, so even six passes leave the
// streak at 0.
TEST_F(CullerFixture, NobodyIsSlowInA1000To200Pair) {
  ContextPtr a = addWorker(0);
  ContextPtr b = addWorker(1);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(second({{0, 1000}, {1, 200}}).empty());
  EXPECT_EQ(culler_.View(1)->lowStreak, 0);
  EXPECT_DOUBLE_EQ(culler_.View(1)->speed, 200);
  EXPECT_FALSE(a->Done() || b->Done());
}

TEST_F(CullerFixture, InactiveWorkersAndIdlePassesCullNobody) {
  ContextPtr a = addWorker(0);
  ContextPtr b = addWorker(1);
  ContextPtr idle = addWorker(2);
  culler_.SetActive(2, false);
  // The inactive worker neither counts towards the average nor gets culled.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(second({{0, 1000}, {1, 1000}}).empty());
  EXPECT_DOUBLE_EQ(culler_.View(2)->speed, 0);
  EXPECT_EQ(culler_.View(2)->lowStreak, 0);
  // Nobody moved a byte: average 0.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(second({}).empty());
  // Its window restarts at every pass: once active, it is measured from the last pass.
  culler_.SetActive(2, true);
  // Eight passes went by while worker 2 was inactive. A window still open since registration would
  // give 5000 B / 9 s, about 556 B/s, instead of 5000.
  culler_.AddBytes(2, 5000);
  second({{0, 1000}, {1, 1000}});
  EXPECT_DOUBLE_EQ(culler_.View(2)->speed, 5000);
  EXPECT_FALSE(a->Done() || b->Done() || idle->Done());
}

// The streak is 2 when culling goes off. If it were kept, the first low pass after switching on
// would cull; instead it takes three again.
TEST_F(CullerFixture, SwitchedOffResetsStreaksAndCountingRestartsWhenOn) {
  ContextPtr fast = addWorker(0);
  ContextPtr slow = addWorker(1);
  second({{0, 1000}, {1, 100}});
  second({{0, 1000}, {1, 100}});
  culler_.SetEnabled(false);
  EXPECT_FALSE(culler_.Enabled());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(second({{0, 1000}, {1, 100}}).empty());
  EXPECT_EQ(culler_.View(1)->lowStreak, 0);
  culler_.SetEnabled(true);
  EXPECT_TRUE(second({{0, 1000}, {1, 100}}).empty());
  EXPECT_TRUE(second({{0, 1000}, {1, 100}}).empty());
  EXPECT_EQ(second({{0, 1000}, {1, 100}}).size(), 1u);
  EXPECT_TRUE(slow->Done());
}

TEST_F(CullerFixture, IgnoresNonPositiveBytesAndUnknownWorkers) {
  addWorker(0);
  culler_.AddBytes(0, 0);
  culler_.AddBytes(0, -50);
  // Id 7 was never registered, and neither call may create an entry for it.
  culler_.AddBytes(7, 100);
  culler_.SetActive(7, true);
  EXPECT_EQ(culler_.View(0)->total, 0);
  EXPECT_FALSE(culler_.View(7).has_value());
  culler_.AddBytes(0, 10);
  EXPECT_EQ(culler_.View(0)->total, 10);
}

class QuickCullerFixture : public CullerFixture {
 protected:
  QuickCullerFixture() : CullerFixture(WorkerCullerOptions{1s, 0.3, 1, 3s}) {}
};

TEST_F(QuickCullerFixture, CooldownHoldsOffTheNextCullWhileTheStreakGrows) {
  addWorker(0);
  ContextPtr slow = addWorker(1);
  EXPECT_EQ(second({{0, 1000}, {1, 100}}).size(), 1u);  // t=1: culled
  ContextPtr retry = Context::WithCancel(Context::Background());
  // Registering the id again replaces the cancelled context but keeps the cooldown and the active
  // flag: t=2 does not cull, and t=4 does without another SetActive.
  culler_.Register(1, retry);  // the worker reconnects
  EXPECT_TRUE(second({{0, 1000}, {1, 100}}).empty());  // t=2: inside the cooldown
  EXPECT_TRUE(second({{0, 1000}, {1, 100}}).empty());  // t=3
  EXPECT_EQ(culler_.View(1)->lowStreak, 2);
  EXPECT_FALSE(retry->Done());
  EXPECT_EQ(second({{0, 1000}, {1, 100}}).size(), 1u);  // t=4: 3 s after the cull
  EXPECT_TRUE(retry->Done());
}

TEST(WorkerCullerTest, RunMeasuresEveryIntervalUntilContextEnds) {
  auto clock = std::make_shared<FakeClock>();
  WorkerCuller culler({}, clock);
  culler.SetEnabled(true);
  culler.Register(0, [] {});
  culler.SetActive(0, true);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread runner([&] { culler.Run(ctx); });
  // Advancing before the runner sleeps on the fake clock could leave it waiting for a second that
  // has already passed.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  culler.AddBytes(0, 2000);
  clock->Advance(1s);
  // Advance does not wait for the runner's measurement, so poll in real time, at most 2000 rounds
  // of 1 ms.
  for (int i = 0; i < 2000 && culler.View(0)->speed == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_DOUBLE_EQ(culler.View(0)->speed, 2000);
  ctx->Cancel();
  runner.join();
}

}  // namespace
}  // namespace qorv::downloader
