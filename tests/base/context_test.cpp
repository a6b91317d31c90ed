#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/thread_count.h"

namespace qorv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenWithCause) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  std::atomic<int> calls = 0;
  auto reg = grandchild->OnCancel([&] { ++calls; });
  EXPECT_FALSE(grandchild->Done());
  Error why = Error::New("slow worker");
  root->CancelWithCause(why);
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err().Is(ErrCanceled));
  EXPECT_TRUE(grandchild->Cause().Is(why));
  EXPECT_EQ(calls, 1);
  root->Cancel();  // a second cancel changes nothing
  EXPECT_TRUE(grandchild->Cause().Is(why));
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ChildCancelDoesNotReachParent) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  child->Cancel();
  EXPECT_FALSE(root->Done());
}

TEST(ContextTest, CallbackOnDoneContextRunsAtOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  bool ran = false;
  auto reg = ctx->OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));
  auto past = Context::WithTimeout(Context::Background(), -1ms);
  EXPECT_TRUE(past->Done());
}

// The timer's thread lives only while a deadline is pending: it ends once
// the last context with a deadline is gone (a long one dropped early
// included), and the next deadline brings a new one that fires.
TEST(ContextTest, DeadlineTimerThreadEndsWhenNoDeadlineIsLeftAndComesBack) {
  const size_t before = testing::ThreadCount();
  {
    auto fired = Context::WithTimeout(Context::Background(), 10ms);
    ASSERT_TRUE(fired->WaitFor(10s));
    auto dropped = Context::WithTimeout(Context::Background(), 1h);
    auto child = Context::WithCancel(dropped);  // shares the parent's entry
  }
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ThreadCount() <= before; }, 30s))
      << testing::ThreadCount() << " threads, " << before << " before";
  auto again = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(again->WaitFor(10s));
  EXPECT_TRUE(again->Err().Is(ErrDeadlineExceeded));
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx->WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(FakeClockTest, SleepEndsOnAdvanceOrCancel) {
  FakeClock clock;
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> result = -1;
  std::thread t([&] { result = clock.Sleep(ctx, 2s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result, -1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result, 1);

  std::thread t2([&] { result = clock.Sleep(ctx, 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ctx->Cancel();
  t2.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.SleepLog().size(), 2u);
}

}  // namespace
}  // namespace qorv
