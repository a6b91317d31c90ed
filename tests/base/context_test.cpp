#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"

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
