// The run frame of a Downloader: task configuration defaults, the client of
// a run, the scheduler hand-over, file sync and close, final statuses and
// the chunk plan.

#include "downloader/downloader.h"

#include <gtest/gtest.h>

#include "downloader/chunk_scheduler.h"
#include "downloader/chunk_transfer.h"
#include "downloader/run_task_state.h"
#include "network/client_factory.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

TEST(DownloaderConfigTest, MissingConfigurationGetsTheDefaultAndKeepsIt) {
  auto task = std::make_shared<DownloadTask>();
  ASSERT_TRUE(ensureDownloadTaskConfig(task));
  ASSERT_TRUE(task->Config);
  EXPECT_EQ(task->Config->ThreadCount, config::DefaultConfig().ThreadCount);
  EXPECT_EQ(ensureDownloadTaskConfig(nullptr).error().Message(), "下载任务为空");
}

TEST(DownloaderConfigTest, ThreadCountIsClampedInTheStoredConfiguration) {
  struct Case {
    int64_t in, want;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {64, 64}, {100, 64}};
  for (const Case& c : cases) {
    TaskPtr task = NewDownloadTask("t", "http://x/", "/tmp/x");
    task->Config->ThreadCount = c.in;
    ASSERT_TRUE(ensureDownloadTaskConfig(task));
    EXPECT_EQ(task->Config->ThreadCount, c.want) << c.in;
  }
}

TEST(DownloaderConfigTest, SnapshotIsAPrivateCopy) {
  TaskPtr task = NewDownloadTask("t", "http://x/", "/tmp/x");
  task->Config->Headers["X-A"] = "1";
  config::DownloadConfig snap = taskConfigSnapshot(task);
  snap.Headers["X-A"] = "2";
  EXPECT_EQ(task->Config->Headers["X-A"], "1");
  EXPECT_EQ(taskConfigSnapshot(nullptr), config::DefaultConfig());
}

TEST(DownloaderClientTest, GlobalFingerprintWinsWithoutChangingTheTask) {
  DownloaderPtr d = NewDownloader(nullptr);
  d->DefaultTLSFingerprint = "firefox";
  std::string seen_fp, seen_target;
  d->SetClientFactory([&](const config::DownloadConfig& cfg, const std::string& target) {
    seen_fp = cfg.TLSFingerprint;
    seen_target = target;
    return network::NewClientWithOverrideIP(cfg, target);
  });
  TaskPtr task = NewDownloadTask("t", "http://x/", "/tmp/x");
  task->Config->TLSFingerprint = "safari";
  config::DownloadConfig cfg = taskConfigSnapshot(task);
  ASSERT_TRUE(d->newDownloadClient(&cfg, "127.0.0.9"));
  EXPECT_EQ(seen_fp, "firefox");
  EXPECT_EQ(seen_target, "127.0.0.9");
  EXPECT_EQ(task->Config->TLSFingerprint, "safari");
  EXPECT_EQ(cfg.TLSFingerprint, "safari");
}

TEST(DownloaderSchedulerTest, ClearSchedulerKeepsTheCurrentOne) {
  DownloaderPtr d = NewDownloader(nullptr);
  TaskPtr task = NewDownloadTask("t", "http://x/", "/tmp/x");
  task->TotalSize = 4 * 1024 * 1024;
  task->Config->ThreadCount = 2;
  task->Config->SmartChunking = true;
  SchedulerPtr current = d->prepareTaskScheduler(task);
  current->GetPendingChunk(0);
  ASSERT_TRUE(current->StealWork(1, 0, false));  // a chunk only the scheduler knows
  d->clearScheduler(NewChunkScheduler({}));
  EXPECT_EQ(d->SnapshotTask(task)->Chunks.size(), 2u);
  d->clearScheduler(current);
  EXPECT_EQ(d->SnapshotTask(task)->Chunks.size(), 1u);
}

TEST(DownloaderSchedulerTest, FinalizeReplacesTheTaskChunksWithCopies) {
  DownloaderPtr d = NewDownloader(nullptr);
  TaskPtr task = NewDownloadTask("t", "http://x/", "/tmp/x");
  task->TotalSize = 4 * 1024 * 1024;
  task->Config->ThreadCount = 2;
  task->Config->SmartChunking = true;
  SchedulerPtr sched = d->prepareTaskScheduler(task);
  ASSERT_EQ(task->Chunks.size(), 1u);
  ChunkPtr held = sched->GetPendingChunk(0);
  ASSERT_TRUE(sched->StealWork(1, 0, false));
  EXPECT_EQ(d->SnapshotTask(task)->Chunks.size(), 2u);  // the stolen one too
  ChunkList list = d->finalizeTaskScheduler(task, sched, [](ChunkList& l) { l.front()->WorkerID = 7; });
  ASSERT_EQ(task->Chunks.size(), 2u);
  EXPECT_NE(task->Chunks.front(), held);
  EXPECT_EQ(task->Chunks.front()->WorkerID, 7);
  EXPECT_EQ(list.size(), 2u);
}

TEST(DownloaderFileTest, SyncAndCloseFailuresAreJoinedSyncFirst) {
  testing::TempDir dir;
  dir.Write("f", "x");
  auto file = DownloadFile::Open(dir.File("f"));
  ASSERT_TRUE(file);
  DownloaderPtr d = NewDownloader(nullptr);
  int closes = 0;
  d->SetFileOps([](DownloadFile&) -> Status { return Fail(Error::New("sync broke")); },
                [&](DownloadFile& f) -> Status {
                  ++closes;
                  (void)f.Close();
                  return Fail(Error::New("close broke"));
                });
  bool closed = false;
  Status st = d->syncAndCloseDownloadFile(file->get(), dir.File("f"), &closed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "同步文件失败: sync broke\n关闭文件失败: close broke");
  EXPECT_EQ(closes, 1);  // closed even though the sync failed
  EXPECT_FALSE(closed);
  EXPECT_FALSE(d->syncDownloadFile(nullptr));
}

TEST(DownloaderStatusTest, FailAndCompleteFinalizedTask) {
  TaskPtr task = NewDownloadTask("t", "http://x/", "/tmp/x");
  task->TotalSize = 100;
  auto c = std::make_shared<Chunk>(0, 0, 99);
  c->StoreCurrent(60);
  c->StoreDownloadedBytes(60);
  c->Status = ChunkStatus::kDownloading;
  c->MarkResetRequired();
  task->Chunks = {c};
  task->Downloaded.store(60);
  failFinalizedTask(task, "boom");
  EXPECT_EQ(c->Current(), 0);
  EXPECT_EQ(c->DownloadedBytes(), 0);
  EXPECT_EQ(c->Status, ChunkStatus::kPending);
  EXPECT_FALSE(c->Splittable);
  EXPECT_FALSE(c->RequiresReset());
  EXPECT_EQ(task->Downloaded.load(), 0);
  EXPECT_EQ(task->Progress, 0);
  EXPECT_EQ(task->Status, TaskStatus::kFailed);
  EXPECT_EQ(task->ErrorMessage, "boom");

  completeFinalizedTask(task);
  EXPECT_EQ(task->Downloaded.load(), 100);
  EXPECT_EQ(task->Progress, 100);
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  EXPECT_TRUE(task->ErrorMessage.empty());
}

TEST(DownloaderPlanTest, ChunkPlans) {
  struct Case {
    int64_t size;
    int threads;
    bool smart;
    int64_t want_threads;
    std::vector<std::pair<int64_t, int64_t>> ranges;
  } cases[] = {
      {10, 3, false, 3, {{0, 2}, {3, 5}, {6, 9}}},
      {5, 8, false, 5, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
      {1000, 8, true, 8, {{0, 999}}},
      {1000, 1, true, 1, {{0, 999}}},
  };
  for (const Case& c : cases) {
    DownloadTask task;
    task.TotalSize = c.size;
    task.Config = std::make_unique<config::DownloadConfig>(config::DefaultConfig());
    task.Config->ThreadCount = c.threads;
    task.Config->SmartChunking = c.smart;
    Downloader d(nullptr);
    d.initializeChunksLocked(task);
    EXPECT_EQ(task.Config->ThreadCount, c.want_threads);
    ASSERT_EQ(task.Chunks.size(), c.ranges.size()) << c.size << "/" << c.threads;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(task.Chunks[i]->ID, static_cast<int>(i));
      EXPECT_EQ(task.Chunks[i]->Start, c.ranges[i].first);
      EXPECT_EQ(task.Chunks[i]->End(), c.ranges[i].second);
      EXPECT_EQ(task.Chunks[i]->Current(), c.ranges[i].first);
      EXPECT_EQ(task.Chunks[i]->TotalBytes, c.ranges[i].second - c.ranges[i].first + 1);
      EXPECT_TRUE(task.Chunks[i]->Splittable);
    }
  }
}

TEST(DownloaderReadBufferTest, SizedFromTheWriteCache) {
  EXPECT_EQ(transferReadBufferSize(0), 32 * 1024);
  EXPECT_EQ(transferReadBufferSize(1024 * 1024), 64 * 1024);
  EXPECT_EQ(transferReadBufferSize(16 * 1024 * 1024), 256 * 1024);
  EXPECT_EQ(transferReadBufferSize(100), 32 * 1024);
}

}  // namespace
}  // namespace qorv::downloader
