#include "ui/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace qorv::ui {
namespace {

// Jobs that wait until the test lets them go.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  void Arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void AwaitArrived(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(CallPool, GrowsToThePeakInFlightAndReusesItsThreads) {
  CallPool pool(64);
  // One job after another: one thread serves them all.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.TrySubmit([&] { done.set_value(); }));
    done.get_future().wait();
    // The job has run; wait until its thread is idle again.
    while (pool.InFlight() != 0) std::this_thread::yield();
  }
  EXPECT_EQ(pool.Threads(), 1u);

  // Ten held at once need ten threads, each started at once.
  Latch latch;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.TrySubmit([&] { latch.Arrive(); }));
  latch.AwaitArrived(10);
  EXPECT_EQ(pool.InFlight(), 10u);
  EXPECT_EQ(pool.Threads(), 10u);
  latch.Open();
  pool.Close();
  EXPECT_EQ(pool.InFlight(), 0u);
}

TEST(CallPool, RefusesBeyondTheBoundAndAfterClose) {
  CallPool pool(3);
  Latch latch;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TrySubmit([&] { latch.Arrive(); }));
  latch.AwaitArrived(3);
  EXPECT_FALSE(pool.TrySubmit([] { ADD_FAILURE() << "ran beyond the bound"; }));
  latch.Open();
  pool.Close();
  EXPECT_EQ(latch.arrived, 3);
  EXPECT_FALSE(pool.TrySubmit([] { ADD_FAILURE() << "ran after close"; }));
  pool.Close();  // a second close does nothing
}

TEST(CallPool, CloseRunsEveryAcceptedJob) {
  std::atomic<int> ran{0};
  {
    CallPool pool(256);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
  }  // the destructor closes and joins
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace qorv::ui
