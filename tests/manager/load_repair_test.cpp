// Stored HTTP/FTP tasks are repaired when the manager loads them: nothing
// resumes by itself, broken chunk lists and out-of-range settings do not
// survive, and a vanished file is noticed.

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "base/quote.h"
#include "manager/lmdb_task_store.h"
#include "manager/download_manager.h"
#include "manager/lmdb_env.h"
#include "manager/task_records.h"
#include "manager_test_peer.h"
#include "support/temp_dir.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using downloader::ChunkStatus;
using downloader::TaskPtr;
using downloader::TaskStatus;

// Tests queue records with Store, then call Load, which writes them to the database before the
// manager exists, so the repairs happen during its normal start. The rows go in as raw JSON, which
// allows broken ones.
class LoadRepairTest : public ::testing::Test {
 protected:
  // A stored record: the JSON form of a 2-chunk task with 100 confirmed
  // bytes per chunk, changed by `edit`.
  void Store(const std::string& id, TaskStatus status, const std::function<void(Json&)>& edit = {}) {
    // The file missing.bin is not created, so a task with progress counts as having lost its file
    // unless edit changes the path.
    Json j = downloader::ToJson(*testing::MakeTask(id, status, 1000, 2, 100, dir_.File("missing.bin")));
    if (edit) edit(j);
    // A blank id gets a usable key while the JSON keeps the blank, so the manager still meets it
    // in the record.
    rows_.emplace_back(TrimSpace(id).empty() ? "blank" : id, j.dump());
  }
  DownloadManagerTestPeer& Load() {
    auto env = detail::LmdbEnv::Open(dir_.File(kTaskStoreFileName), 0600, 3);
    EXPECT_TRUE(env);
    EXPECT_TRUE((*env)->CreateBuckets({kTasksBucket, kChunksBucket, kBTTasksBucket}));
    EXPECT_TRUE((*env)->Update([&](detail::LmdbTxn& txn) -> Status {
      for (const auto& [k, v] : rows_) {
        if (auto st = txn.Put(*txn.Bucket(kTasksBucket), k, v); !st) return st;
      }
      return Ok();
    }));
    // Closes the raw environment before the manager opens the same file.
    env->reset();
    dir_.Write("qorv_settings.json", "{}");
    DownloadManagerOptions o;
    o.headless = true;
    o.data_dir = dir_.path();
    manager_ = DownloadManager::Create(o);
    peer_ = std::make_unique<DownloadManagerTestPeer>(*manager_);
    return *peer_;
  }
  // Declared first and so destroyed last, after the peer and the manager that use files in it.
  qorv::testing::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> rows_;
  std::unique_ptr<DownloadManager> manager_;
  std::unique_ptr<DownloadManagerTestPeer> peer_;
};

TEST_F(LoadRepairTest, InterruptedTasksComeBackPausedAndPreparedForResuming) {
  const std::pair<const char*, TaskStatus> cases[] = {
      {"1", TaskStatus::kDownloading}, {"2", TaskStatus::kProbing}, {"3", TaskStatus::kQueued},
      {"4", TaskStatus::kFailed}};
  for (const auto& [id, status] : cases) Store(id, status);
  // The chunk status contradicts the completed task on purpose: repair must leave it alone.
  Store("5", TaskStatus::kCompleted, [](Json& j) { j["chunks"][0]["status"] = "downloading"; });
  auto& peer = Load();
  for (const auto& [id, status] : cases) {
    SCOPED_TRACE(id);
    TaskPtr t = peer.Task(id);
    ASSERT_NE(t, nullptr);
    // Interrupted tasks become paused, but a failed one keeps its status, although its chunks are
    // reset in the same way.
    EXPECT_EQ(t->Status, status == TaskStatus::kFailed ? TaskStatus::kFailed : TaskStatus::kPaused);
    ASSERT_EQ(t->Chunks.size(), 2u);
    for (const auto& c : t->Chunks) {
      EXPECT_EQ(c->Status, ChunkStatus::kPending);
      // Resetting the status must not lose the position: two chunks at 100 bytes each make the 200
      // checked below.
      EXPECT_EQ(c->Current(), c->Start + 100);
    }
    EXPECT_EQ(t->Downloaded.load(), 200);
    EXPECT_TRUE(t->FileMissing);
  }
  // A completed task is left as it was stored.
  EXPECT_EQ(peer.Task("5")->Status, TaskStatus::kCompleted);
  EXPECT_EQ(peer.Task("5")->Chunks[0]->Status, ChunkStatus::kDownloading);
}

TEST_F(LoadRepairTest, ABrokenChunkListBecomesAFailedTaskWithoutProgress) {
  // One null entry condemns the whole list: the valid first chunk and its 100 bytes are dropped
  // too.
  Store("1", TaskStatus::kDownloading, [](Json& j) { j["chunks"][1] = nullptr; });
  LogCapture log;
  auto& peer = Load();
  TaskPtr t = peer.Task("1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Status, TaskStatus::kFailed);
  EXPECT_TRUE(t->Chunks.empty());
  EXPECT_EQ(t->Downloaded.load(), 0);
  EXPECT_EQ(t->Progress, 0);
  EXPECT_EQ(t->ErrorMessage, kCorruptChunksMessage);
  // With the progress cleared there is no written data to miss, although the file does not exist.
  EXPECT_FALSE(t->FileMissing);
  EXPECT_TRUE(log.Contains("[Persistence] 任务 1 的分块记录包含空项，已清空进度并标记失败"));
}

TEST_F(LoadRepairTest, ConfigurationAndThreadCountsAreBroughtIntoRange) {
  struct Case {
    const char* id;
    Json thread_count;  // null: no config at all
    int64_t preferred;
    int64_t disk_cache;
    int64_t want_threads;
    int want_preferred;
    int64_t want_cache;
  };
  // Task 1: zero threads become 8, the unset preference follows the thread count, and 8 GiB of
  // cache is cut to 4 GiB. Task 2: 100 and 80 are capped at 64, and -1 becomes 0. Task 3 is in
  // range, and its preference takes the 4. Task 4 has no config and gets 8 threads, but keeps its
  // own preference of 3.
  const Case cases[] = {
      {"1", 0, 0, 8LL << 30, 8, 8, 4LL << 30},
      {"2", 100, 80, -1, 64, 64, 0},
      {"3", 4, 0, 1024, 4, 4, 1024},
      {"4", nullptr, 3, 0, 8, 3, 0},
  };
  for (const auto& c : cases) {
    Store(c.id, TaskStatus::kPaused, [&](Json& j) {
      j["preferred_thread_count"] = c.preferred;
      if (c.thread_count.is_null()) {
        j["config"] = nullptr;
      } else {
        j["config"]["thread_count"] = c.thread_count;
        j["config"]["disk_cache_size"] = c.disk_cache;
      }
    });
  }
  LogCapture log;
  auto& peer = Load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TaskPtr t = peer.Task(c.id);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->Config, nullptr);
    EXPECT_EQ(t->Config->ThreadCount, c.want_threads);
    EXPECT_EQ(t->PreferredThreadCount, c.want_preferred);
    EXPECT_EQ(t->Config->DiskCacheSize, c.want_cache);
  }
  EXPECT_TRUE(log.Contains("[Persistence] 任务 4 缺少配置，使用安全默认值"));
}

TEST_F(LoadRepairTest, BlankIdsAreDroppedAndPresentFilesAreNotMissing) {
  // Two spaces rather than an empty string, so the check has to trim the id first.
  Store("  ", TaskStatus::kPaused);
  dir_.Write("present.bin", "x");
  Store("2", TaskStatus::kPaused, [&](Json& j) { j["path"] = dir_.File("present.bin"); });
  Store("3", TaskStatus::kPaused, [](Json& j) {
    // The path still points at missing.bin; the empty list and zero bytes are what make the
    // absence acceptable.
    j["chunks"] = Json::array();
    j["downloaded"] = 0;
  });
  LogCapture log;
  auto& peer = Load();
  EXPECT_EQ(peer.TaskCount(), 2u);
  EXPECT_TRUE(log.Contains("[Persistence] 跳过 ID 为空的任务记录"));
  EXPECT_FALSE(peer.Task("2")->FileMissing);
  EXPECT_FALSE(peer.Task("3")->FileMissing);  // nothing written yet: nothing to miss
  // The count in the log leaves out the dropped record: three stored, two loaded.
  EXPECT_TRUE(log.Contains("[Persistence] 从数据库加载了 2 个任务"));
}

}  // namespace
}  // namespace qorv::manager
