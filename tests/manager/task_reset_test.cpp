/*
 * Checks that resetting a task swaps its record for a new queued one, keeps what identifies the
 * download and leaves the partial file on disk. Tests put a record straight into the manager, call
 * ResetTask, then compare the live record, the stored copy and the emitted statuses with the old
 * record, whose pointer they keep. The later tests cover option limits, a worker that must end
 * first, and a save that fails. In both late failures the old record must still be the live one.
 */
#include "manager/download_manager.h"

#include <chrono>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "stop_ops_fixture.h"

namespace qorv::manager {
namespace {

using downloader::TaskPtr;
using downloader::TaskStatus;
using testing::StopOpsTest;

class TaskResetTest : public StopOpsTest {};

TEST_F(TaskResetTest, GivesAFreshQueuedRecordAndLeavesTheFile) {
  // 2 MiB of one letter, so the comparison after the reset would show a truncated, removed or
  // rewritten file.
  const std::string half(2 << 20, 'h');
  for (TaskStatus status : {TaskStatus::kPaused, TaskStatus::kCompleted, TaskStatus::kFailed}) {
    const std::string id = fmt::format("r-{}", downloader::ToString(status));
    SCOPED_TRACE(id);
    auto old = testing::MakeTask(id, status, 4 << 20, 4, 512 << 10, dir_.File(id + ".bin"));
    ASSERT_TRUE(WriteFileAtomic(old->Path, half, 0644));
    old->ErrorMessage = "earlier failure";
    old->FileMissing = true;
    old->ContentEncoding = "gzip";
    old->ETag = "\"v1\"";
    old->LastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
    old->FinalURL = "http://127.0.0.1/final";
    old->PreferredThreadCount = 4;
    old->Config->ThreadCount = 4;
    old->Config->Referer = "http://127.0.0.1/page";
    old->Speed = 1000;
    old->ETA = std::chrono::seconds(9);
    Peer().AddTask(old);

    LogCapture logs;
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(m_->ResetTask(id));
    TaskPtr fresh = Peer().Task(id);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);  // a worker still holding the old record writes nothing
    EXPECT_EQ(fresh->Status, TaskStatus::kQueued);
    EXPECT_TRUE(fresh->Chunks.empty());
    EXPECT_EQ(fresh->Progress, 0);
    EXPECT_EQ(fresh->Downloaded.load(), 0);
    EXPECT_EQ(fresh->Speed, 0);
    EXPECT_EQ(fresh->ETA, Duration(0));
    EXPECT_EQ(fresh->ErrorMessage, "");
    EXPECT_FALSE(fresh->FileMissing);
    EXPECT_EQ(fresh->ContentEncoding, "");
    // A creation time up to one second before the call still passes, but the old record's time
    // must not be carried over.
    EXPECT_GE(fresh->CreatedTime, before - std::chrono::seconds(1));
    // What identifies the download stays.
    EXPECT_EQ(fresh->URL, old->URL);
    EXPECT_EQ(fresh->Path, old->Path);
    EXPECT_EQ(fresh->FileName, old->FileName);
    EXPECT_EQ(fresh->TotalSize, old->TotalSize);
    EXPECT_EQ(fresh->ETag, old->ETag);
    EXPECT_EQ(fresh->LastModified, old->LastModified);
    EXPECT_EQ(fresh->FinalURL, old->FinalURL);
    EXPECT_EQ(fresh->PreferredThreadCount, 4);
    EXPECT_EQ(fresh->Config->Referer, "http://127.0.0.1/page");
    // The file is rewritten by the next run, not here, and stays the task's
    // own for that run (a record with chunks made it, flag or not).
    EXPECT_EQ(ReadFile(old->Path).value_or(""), half);
    EXPECT_TRUE(fresh->FileCreated);
    // Saved before the call returned.
    auto stored = Stored();
    ASSERT_TRUE(stored.contains(id));
    EXPECT_EQ(stored[id]->Status, TaskStatus::kQueued);
    EXPECT_TRUE(stored[id]->Chunks.empty());
    EXPECT_EQ(stored[id]->Downloaded.load(), 0);
    EXPECT_TRUE(stored[id]->FileCreated);
    // An exact list, so a second event for the same reset would fail here too.
    EXPECT_EQ(events_.Statuses(id), std::vector<std::string>{"queued"});
    EXPECT_TRUE(logs.Contains(fmt::format("[ResetTask] 任务 {} 已重置", id)));
  }
  // The reset task moved to the end of the creation order.
  Add("older", TaskStatus::kPaused);
  // "older" is added after the three resets yet must come first, so insertion order alone cannot
  // satisfy this.
  EXPECT_EQ(m_->TaskSnapshots().front()->ID, "older");
}

TEST_F(TaskResetTest, BringsStoredOptionsBackIntoRange) {
  struct Case {
    bool has_config;
    int64_t threads, cache;
    int64_t want_threads, want_cache;
  };
  const int64_t gib = int64_t{1} << 30;
  // Zero or a missing config gives 8 threads, and 100 is cut to 64. A cache of 8 GiB is cut to 4
  // GiB and -1 becomes 0, while 64 threads with 64 MiB pass unchanged.
  const Case cases[] = {
      {false, 0, 0, 8, 0},         {true, 0, 0, 8, 0},         {true, 100, 0, 64, 0},
      {true, 3, 8 * gib, 3, 4 * gib}, {true, 3, -1, 3, 0},     {true, 64, 64 << 20, 64, 64 << 20},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("o{}", n++);
    SCOPED_TRACE(id);
    // Add hands back the record the manager holds, so the edits below are what ResetTask reads.
    auto t = Add(id, TaskStatus::kPaused);
    if (c.has_config) {
      t->Config->ThreadCount = c.threads;
      t->Config->DiskCacheSize = c.cache;
    } else {
      t->Config.reset();
    }
    ASSERT_TRUE(m_->ResetTask(id));
    auto fresh = Peer().Task(id);
    // Stops before the dereferences below; the first case starts with no config at all, and the
    // reset has to supply one.
    ASSERT_TRUE(fresh->Config);
    EXPECT_EQ(fresh->Config->ThreadCount, c.want_threads);
    EXPECT_EQ(fresh->Config->DiskCacheSize, c.want_cache);
  }
}

TEST_F(TaskResetTest, WaitsForTheWorkerAndFailsWhenItDoesNotStop) {
  EXPECT_EQ(m_->ResetTask("nope").error().Message(), "task not found");

  Add("obedient", TaskStatus::kDownloading);
  Obedient("obedient", std::chrono::milliseconds(200), nullptr);
  ASSERT_TRUE(m_->ResetTask("obedient"));
  // Checked with no wait, so ResetTask itself must have lasted until the worker ended.
  EXPECT_FALSE(Peer().WorkerRunning("obedient"));
  EXPECT_EQ(StatusOfTask("obedient"), "queued");

  // Set before the stubborn worker's reset, so the timeout is reached after 300 ms.
  Peer().SetWorkerStopTimeout(std::chrono::milliseconds(300));
  auto old = Add("slow", TaskStatus::kDownloading);
  auto w = Stubborn("slow");
  EXPECT_EQ(m_->ResetTask("slow").error().Message(), "等待任务停止超时，未重置任务；请稍后重试");
  EXPECT_EQ(Peer().Task("slow"), old);
  // The stop request is not undone by the failure: the task was downloading and ends up paused,
  // with its record otherwise in place.
  EXPECT_EQ(StatusOfTask("slow"), "paused");
  // The worker outlived the reset, so its registration is ended by hand with the ticket it was
  // given.
  Peer().FinishWorker("slow", w.ticket);
}

TEST_F(TaskResetTest, AFailedSaveBringsTheOldRecordBack) {
  (void)m_->Shutdown();
  m_.reset();
  Open([](const std::string& dir) {
    // A directory takes the database file's place, so no database can be opened there. The unlink
    // comes first because a directory cannot be created over an existing file.
    const std::string db = JoinPath(dir, kTaskStoreFileName);
    ::unlink(db.c_str());
    ASSERT_TRUE(MakeDirs(db));
  });
  ASSERT_FALSE(m_->HasTaskDatabase());
  auto old = Add("r", TaskStatus::kFailed);
  // With no database, tasks are saved as JSON; a non-empty directory at that path cannot be
  // replaced by a file, so the save fails.
  ASSERT_TRUE(MakeDirs(JoinPath(m_->TasksJSONPath(), "blocker")));
  auto st = m_->ResetTask("r");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("保存重置任务失败: ")) << st.error().Message();
  EXPECT_EQ(st.error().Causes().size(), 1u);
  EXPECT_EQ(Peer().Task("r"), old);
  EXPECT_EQ(StatusOfTask("r"), "failed");
  // No "queued" event may go out for a reset that was rolled back.
  EXPECT_TRUE(events_.Statuses("r").empty());
}

}  // namespace
}  // namespace qorv::manager
