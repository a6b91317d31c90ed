// A real download killed with SIGKILL comes back paused with the chunks and
// confirmed bytes it had saved, and finishes when started again.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/lmdb_task_store.h"
#include "manager/download_manager.h"
#include "support/subprocess.h"
#include "task_run_fixture.h"
#include "qorv_paths/QORV_TASK_CRASH_CHILD.h"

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
  std::vector<std::pair<int64_t, int64_t>> kept;  // the confirmed part of each chunk
  for (const auto& c : loaded->Chunks) {
    confirmed += c->DownloadedBytes();
    if (c->DownloadedBytes() > 0) kept.emplace_back(c->Start, c->Start + c->DownloadedBytes());
  }
  EXPECT_GT(confirmed, 0);
  EXPECT_EQ(loaded->Downloaded.load(), confirmed);
  EXPECT_LT(confirmed, 12 << 20);

  const size_t log_before = server_->AccessLog().size();
  ASSERT_TRUE(manager_->StartTask(*id));
  ASSERT_TRUE(WaitStatus(*id, "completed", std::chrono::seconds(120))) << StatusOf(*manager_, *id);
  EXPECT_EQ(testing::FileSHA256(loaded->Path), testing::FileSHA256(served_.File("crash.bin")));
  // The resumed run asked only for what was missing: no range it requested
  // reaches into a byte the database had confirmed. (What the server sent
  // in all depends on the machine's pace: a transfer whose chunk is split
  // stops at the new end, and bytes already on their way to it are lost.)
  long long fetched = 0;
  auto log = server_->AccessLog();
  for (size_t i = log_before; i < log.size(); ++i) {
    // The probe asks for one byte (bytes=0-0) to learn the size; a run
    // that starts over asks for no range at all.
    if (log[i].range == "bytes=0-0") continue;
    ASSERT_FALSE(log[i].range.empty()) << "the resumed run fetched the whole file again";
    fetched += log[i].bytes_sent;
    long long from = -1, to = -1;
    ASSERT_EQ(std::sscanf(log[i].range.c_str(), "bytes=%lld-%lld", &from, &to), 2) << log[i].range;
    for (const auto& [start, end] : kept) {
      EXPECT_FALSE(from < end && to >= start)
          << "the resumed run asked for " << log[i].range << ", which covers confirmed bytes [" << start << ","
          << end << ")";
    }
  }
  RecordProperty("resumed_bytes_sent", std::to_string(fetched));
}

// Slow end-to-end (about fifteen seconds): twenty child processes, each killed
// at a random moment of the same download (every other one once it has
// stored more than the one before). After every kill, each byte the
// database calls confirmed is in the data file and equals the source.
TEST_F(TaskCrashResumeTest, RandomKillsNeverLeaveAConfirmedByteThatIsNotTheSource) {
  constexpr int kKills = 20;
  // Fast enough that most kills fall while data arrives, slow enough that
  // twenty of them fit inside one download.
  constexpr int64_t kSpeedLimit = 16 << 20;
  const std::string content = testing::RandomBytes(32 << 20, 43);
  const std::string url = Serve("kills.bin", content);
  (void)manager_->Shutdown();
  manager_.reset();
  const std::string marker = downloads_.File("marker");
  std::mt19937 rng(20260101);
  std::uniform_int_distribution<int> pause_ms(0, 400);
  int64_t best = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(round);
    ::unlink(marker.c_str());
    // Every other child first stores a little more than the last one did,
    // so some kills surely fall after confirmed data however slow the
    // machine; the rest die at random moments from their start on.
    const int64_t marker_bytes = round % 2 == 0 ? 0 : best + (256 << 10);
    qorv::testing::Subprocess child({QORV_TASK_CRASH_CHILD, data_.path(), default_folder_, url, "4", marker,
                                      std::to_string(marker_bytes), std::to_string(kSpeedLimit)});
    ASSERT_TRUE(testing::WaitUntil([&] { return PathExists(marker) || !child.Running(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(PathExists(marker)) << "the child's run ended without reaching its marker";
    // The random moment itself: no event to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    const bool finished = !child.Running();
    child.Stop(SIGKILL);

    auto store = LmdbTaskStore::NewLmdbTaskStore(JoinPath(data_.path(), kTaskStoreFileName));
    ASSERT_TRUE(store);
    auto tasks = (*store)->LoadAllTasks();
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    const downloader::TaskPtr& t = tasks->front();
    auto file = ReadFile(t->Path);
    ASSERT_TRUE(file);
    int64_t confirmed = 0;
    for (const auto& c : t->Chunks) {
      const int64_t n = c->DownloadedBytes();
      confirmed += n;
      ASSERT_LE(c->Start + n, static_cast<int64_t>(file->size())) << "chunk " << c->ID;
      ASSERT_TRUE(file->compare(c->Start, n, content, c->Start, n) == 0) << "chunk " << c->ID;
    }
    // The record's byte counter is not compared with the chunks: a transfer
    // confirms its bytes in its chunk and then counts them, so a kill in
    // between leaves a record whose counter is one write behind. Loading a
    // task counts its chunks again (the manager's load prepares every paused
    // task for its resume), and the chunks are what this test checks.
    best = std::max(best, confirmed);
    ASSERT_TRUE((*store)->Close());
    if (finished) break;
  }
  // The kills fell while data was arriving.
  EXPECT_GT(best, 0);
}

}  // namespace
}  // namespace qorv::manager
