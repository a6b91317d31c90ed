#include "base/thread_set.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"

namespace qorv {
namespace {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(ThreadSetTest, JoinAllWaitsAlsoForThreadsStartedMeanwhile) {
  std::atomic<int> ran{0};
  {
    ThreadSet set;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    set.Go("outer", [&, go] {
      go.wait();
      // Started while JoinAll is already waiting.
      set.Go("inner", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
      });
      ++ran;
    });
    auto joined = std::async(std::launch::async, [&] { set.JoinAll(); });
    release.set_value();
    joined.get();
    // Both bodies ran to their end, the one started during the join too.
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(set.Running(), 0u);
  }
}

TEST(ThreadSetTest, APanickingThreadReportsAndFinishedThreadsAreReapedByTheNextStart) {
  LogCapture log;
  ThreadSet set;
  std::promise<Error> reported;
  set.Go("任务 x", [] { throw std::runtime_error("boom"); }, [&](const Error& e) { reported.set_value(e); });
  EXPECT_EQ(reported.get_future().get().Message(), "任务 x panic: boom");
  EXPECT_TRUE(log.Contains("[Panic] boom"));
  ASSERT_TRUE(WaitUntil([&] { return set.Running() == 0; }, std::chrono::seconds(5)));

  // Many short threads in a row never pile up: each start joins the
  // returned ones.
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    set.Go("short", [&] { ++ran; });
    ASSERT_TRUE(WaitUntil([&] { return set.Running() == 0; }, std::chrono::seconds(5)));
  }
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(set.Unjoined(), 1u);
}

// An owner whose last reference goes with its own thread (a runtime whose
// stopper outlives every other holder) ends its set on that thread: the
// other threads are joined, its own is let go, and nothing waits forever.
TEST(ThreadSetTest, AnOwnerEndedByItsOwnThreadJoinsTheOthers) {
  struct Owner {
    ThreadSet set;
  };
  std::atomic<bool> other_done{false};
  std::promise<void> release_other, main_dropped;
  // Shared: the let-go thread may still be inside set_value when the test ends.
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = release_other.get_future().share();
  std::shared_future<void> dropped = main_dropped.get_future().share();
  auto owner = std::make_shared<Owner>();
  owner->set.Go("other", [go, &other_done] {
    go.wait();
    other_done = true;
  });
  owner->set.Go("last holder", [held = owner, dropped, ended]() mutable {
    dropped.wait();
    held.reset();  // the last reference: the set ends on one of its own threads
    ended->set_value();
  });
  owner.reset();
  release_other.set_value();
  main_dropped.set_value();
  auto f = ended->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(other_done.load());  // joined before the owner was gone
}

}  // namespace
}  // namespace qorv
