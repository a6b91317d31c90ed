#include "manager/thread_set.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "task_run_fixture.h"

namespace qorv::manager {
namespace {

using testing::WaitUntil;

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

}  // namespace
}  // namespace qorv::manager
