#include "base/panic_safe.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/thread_set.h"

namespace qorv {
namespace {

TEST(PanicSafeTest, PanicBecomesErrorAndLogLine) {
  LogCapture logs;
  auto st = RunSafe("下载任务 t1", [] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "下载任务 t1 panic: boom");
  auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("[Panic] boom\n", 0), 0u);
}

// Each panic captures a symbolised stack, which is slow: few panics here.
TEST(PanicSafeTest, AStatusBodyKeepsItsOwnOutcome) {
  LogCapture logs;
  EXPECT_TRUE(RunSafeStatus("w", [] { return Ok(); }));

  const Error reported = Errorf("写入失败");
  auto st = RunSafeStatus("w", [&]() -> Status { return Fail(reported); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), reported);
  EXPECT_TRUE(logs.Lines().empty());

  // Whatever is thrown, not only a std::exception, becomes the panic error.
  st = RunSafeStatus("下载 worker task=t1 worker=2", []() -> Status { throw 7; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "下载 worker task=t1 worker=2 panic: unknown exception");
  EXPECT_TRUE(logs.Contains("[Panic] unknown exception\n"));
}

TEST(PanicSafeTest, ADetachedPanicReachesItsHandlerAndTheProcessLivesOn) {
  LogCapture logs;
  // Shared with the thread, which may still be leaving set_value when the
  // test has its result.
  auto reported = std::make_shared<std::promise<Error>>();
  std::future<Error> got = reported->get_future();
  RunSafeDetached(
      "流式下载内存释放 task=t9", [] { throw std::runtime_error("task failed"); },
      [reported](const Error& err) { reported->set_value(err); });
  // The handler runs after the log line: both are there once it has run.
  EXPECT_EQ(got.get().Message(), "流式下载内存释放 task=t9 panic: task failed");
  EXPECT_TRUE(logs.Contains("[Panic] task failed\n"));
}

TEST(PanicSafeTest, ThreadSetWaitsForEveryTaskEvenAfterPanic) {
  std::atomic<int> done = 0;
  ThreadSet group;
  for (int i = 0; i < 8; ++i) {
    group.Go("t", [&, i] {
      if (i == 3) throw std::logic_error("x");
      ++done;
    });
  }
  group.JoinAll();
  EXPECT_EQ(done, 7);
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace qorv
