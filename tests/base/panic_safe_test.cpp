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
