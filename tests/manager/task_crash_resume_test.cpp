// A real download killed with SIGKILL comes back paused with the chunks and
// confirmed bytes it had saved, and finishes when started again.

#include <csignal>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/download_manager.h"
#include "support/subprocess.h"
#include "task_run_fixture.h"

namespace qorv::manager {
namespace {

using testing::StatusOf;

class TaskCrashResumeTest : public testing::TaskRunTest {
 protected:
  std::string LimitRate() const override { return "1m"; }
};

TEST_F(TaskCrashResumeTest, KilledDownloadResumesToTheRightDigest) {
  const std::string url = Serve("crash.bin", testing::RandomBytes(12 << 20, 41));
  // The child owns the data folder until it dies.
  (void)manager_->Shutdown();
  manager_.reset();
  const std::string marker = downloads_.File("marker");
  qorv::testing::Subprocess child(
      {QORV_TASK_CRASH_CHILD, data_.path(), default_folder_, url, "3", marker});
  ASSERT_TRUE(testing::WaitUntil([&] { return PathExists(marker); }, std::chrono::seconds(60)));
  child.Stop(SIGKILL);
  auto id = ReadFile(marker);
  ASSERT_TRUE(id);

  Open();
  auto loaded = manager_->GetTask(*id);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Status, downloader::TaskStatus::kPaused);
  // One chunk per thread at least; stolen ranges add more.
  ASSERT_GE(loaded->Chunks.size(), 3u);
  int64_t confirmed = 0;
  for (const auto& c : loaded->Chunks) confirmed += c->DownloadedBytes();
  EXPECT_GT(confirmed, 0);
  EXPECT_EQ(loaded->Downloaded.load(), confirmed);
  EXPECT_LT(confirmed, 12 << 20);

  const size_t log_before = server_->AccessLog().size();
  ASSERT_TRUE(manager_->StartTask(*id));
  ASSERT_TRUE(WaitStatus(*id, "completed", std::chrono::seconds(120))) << StatusOf(*manager_, *id);
  EXPECT_EQ(testing::Sha256(loaded->Path), testing::Sha256(served_.File("crash.bin")));
  // The resumed run fetched only what was missing (plus what was claimed
  // but not yet confirmed when the child died).
  long long fetched = 0;
  auto log = server_->AccessLog();
  for (size_t i = log_before; i < log.size(); ++i) {
    if (log[i].bytes_sent > 1) fetched += log[i].bytes_sent;
  }
  EXPECT_LT(fetched, 12 << 20);
}

}  // namespace
}  // namespace qorv::manager
