#include "manager/factory_reset.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "downloader/checksum.h"
#include "manager/download_manager.h"
#include "manager_test_peer.h"
#include "support/temp_dir.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every file below `root` (relative path → SHA-256), folders as "/".
std::map<std::string, std::string> inventory(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel] = "/";
    } else {
      auto sum = downloader::ComputeChecksum(Context::Background(), e.path().string(), "sha256");
      out[rel] = sum ? *sum : "?";
    }
  }
  return out;
}

void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(WriteFileAtomic(path, content, 0644));
}

TEST(RemoveFileWithRetryTest, MissingCountsAsRemovedAndOtherFailuresAreRetriedThenReturned) {
  qorv::testing::TempDir dir;
  put(dir.File("a.json"), "{}");
  EXPECT_TRUE(removeFileWithRetry(dir.File("a.json"), 3, 1ms));
  EXPECT_FALSE(fs::exists(dir.File("a.json")));
  EXPECT_TRUE(removeFileWithRetry(dir.File("never-there"), 3, 1ms));
  // A folder where a file is expected cannot be unlinked, even by root.
  ASSERT_TRUE(fs::create_directory(dir.File("folder")));
  const auto start = std::chrono::steady_clock::now();
  Status st = removeFileWithRetry(dir.File("folder"), 3, 20ms);
  ASSERT_FALSE(st);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);  // three waits
  EXPECT_EQ(st.error().Message(), "remove " + dir.File("folder") + ": Is a directory");
  EXPECT_TRUE(fs::exists(dir.File("folder")));
}

TEST(WaitForResetWorkersTest, OneDeadlineForAllAndTheCountOfThoseLeft) {
  EXPECT_TRUE(waitForResetWorkers({}, 0ms));
  auto done = [] {
    auto d = std::make_shared<DoneSignal>();
    d->Close();
    return d;
  };
  const auto stuck = std::make_shared<DoneSignal>();
  EXPECT_TRUE(waitForResetWorkers({done(), done()}, 50ms));
  Status st = waitForResetWorkers({done(), stuck, done()}, 50ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "等待活动任务退出超时，仍有 2 个任务未退出");
  ASSERT_EQ(st.error().Causes().size(), 1u);
  EXPECT_EQ(st.error().Causes()[0].Message(), "等待活动任务退出超时");
}

class FactoryResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A working directory with a tasks.json of its own: never the reset's.
    ASSERT_TRUE(fs::create_directory(cwd_.File("run")));
    old_cwd_ = fs::current_path();
    fs::current_path(cwd_.File("run"));
    put(cwd_.File("run/tasks.json"), "[]");

    data_ = dir_.File("data");
    put(data_ + "/bt/tracker_subscriptions.json", "{\"trackers\":[]}");
    put(data_ + "/bt/metainfo/0123.torrent", "d4:infod4:name1:aee");
    put(data_ + "/bt/metainfo/0123.resume", "d1:xi1ee");
    put(data_ + "/tasks.json", "[]");
    // Downloaded data, some of it inside the data folder too.
    put(data_ + "/downloads/a.bin", "http payload");
    put(data_ + "/bt/downloads/show/e01.mkv", "bittorrent payload");
    put(dir_.File("elsewhere/b.iso"), "another payload");

    DownloadManagerOptions o;
    o.data_dir = data_;
    m_ = DownloadManager::Create(o);
    ASSERT_TRUE(m_->HasTaskDatabase());
    DownloadManagerTestPeer(*m_).AddTask(
        testing::MakeTask("1", downloader::TaskStatus::kCompleted, 12, 1, 12, data_ + "/downloads/a.bin"));
    ASSERT_TRUE(m_->SaveTasks());
  }
  void TearDown() override {
    if (m_) (void)m_->Shutdown();
    fs::current_path(old_cwd_);
  }
  DownloadManagerTestPeer Peer() { return DownloadManagerTestPeer(*m_); }

  // What must be refused after any reset, successful or not.
  void ExpectRefusals() {
    auto created = m_->CreateTask("http://127.0.0.1:1/x.bin", dir_.path(), nullptr);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Message(), "应用正在退出或重置，无法创建任务");
    config::AppSettings s = m_->GetSettings();
    Status st = m_->SaveSettings(&s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "应用正在退出或重置，无法保存设置");
  }

  qorv::testing::TempDir dir_;
  qorv::testing::TempDir cwd_;
  fs::path old_cwd_;
  std::string data_;
  std::unique_ptr<DownloadManager> m_;
};

TEST_F(FactoryResetTest, DeletesExactlyThePersistentItemsAndNoDownloadedFile) {
  const auto before = inventory(dir_.path());
  for (const char* item :
       {"data/qorv_settings.json", "data/qorv_tasks.db", "data/qorv_tasks.db-lock", "data/qorv_tasks.db-journal"}) {
    ASSERT_TRUE(before.contains(item)) << item;
  }
  LogCapture logs;
  ASSERT_TRUE(m_->ResetPersistentData());
  EXPECT_TRUE(logs.Contains("[Reset] 已删除设置与任务持久化文件"));

  auto expected = before;
  for (const char* gone : {"data/qorv_settings.json", "data/qorv_tasks.db", "data/qorv_tasks.db-lock",
                           "data/qorv_tasks.db-journal", "data/tasks.json", "data/bt/tracker_subscriptions.json", "data/bt/metainfo",
                           "data/bt/metainfo/0123.torrent", "data/bt/metainfo/0123.resume"}) {
    EXPECT_EQ(expected.erase(gone), 1u) << gone;
  }
  const auto after = inventory(dir_.path());
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(fs::exists(cwd_.File("run/tasks.json")));

  ExpectRefusals();
  // The shutdown that follows writes nothing: no database, list or settings.
  ASSERT_TRUE(m_->Shutdown());
  EXPECT_EQ(inventory(dir_.path()), after);
}

TEST_F(FactoryResetTest, AWorkerThatDoesNotEndStopsTheResetBeforeAnyDeletion) {
  // Three workers; the last one waited for ignores its cancel.
  std::vector<DownloadManagerTestPeer::Ticket> tickets(3);
  for (int i = 0; i < 3; ++i) {
    const std::string id = "w" + std::to_string(i + 1);
    Peer().AddTask(testing::MakeTask(id, downloader::TaskStatus::kDownloading));
    const bool obedient = i < 2;
    tickets[i] = Peer().RegisterWorker(id, [this, id, obedient, &tickets, i] {
      if (obedient) Peer().FinishWorker(id, tickets[i]);
    });
  }
  const auto before = inventory(dir_.path());
  ResetPlan plan = DefaultResetPlan(data_, data_ + "/qorv_settings.json", data_ + "/tasks.json");
  plan.worker_timeout = 300ms;
  Status st = Peer().ResetWith(plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "重置资源释放失败，未删除任何持久化文件: 等待活动任务退出超时，仍有 1 个任务未退出");
  EXPECT_EQ(inventory(dir_.path()), before);
  ExpectRefusals();
  Peer().FinishWorker("w3", tickets[2]);
}

TEST_F(FactoryResetTest, TheBitTorrentSideIsClosedBeforeTheDatabaseAndItsFailuresStopTheReset) {
  std::vector<std::string> closed;
  Peer().SetBTResetHooks(BTResetHooks{
      .close_subscriptions = [&] { closed.push_back("subscriptions"); },
      .close_task_manager =
          [&]() -> Status {
        closed.push_back("tasks");
        return Fail(Error::New("engine did not stop"));
      },
      .close_metadata =
          [&]() -> Status {
        closed.push_back("metadata");
        return Fail(Error::New("inspections still running"));
      },
  });
  const auto before = inventory(dir_.path());
  Status st = m_->ResetPersistentData();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "重置资源释放失败，未删除任何持久化文件: 关闭 BT 任务管理器: engine did not stop\n"
            "关闭 BT metadata 服务: inspections still running");
  EXPECT_EQ(closed, (std::vector<std::string>{"subscriptions", "tasks", "metadata"}));
  EXPECT_EQ(inventory(dir_.path()), before);
  EXPECT_TRUE(m_->HasTaskDatabase());
  ExpectRefusals();
}

TEST_F(FactoryResetTest, AnItemThatCannotBeRemovedIsNamedAndTheOthersStillGo) {
  // A folder where the subscription cache should be.
  const std::string cache = data_ + "/bt/tracker_subscriptions.json";
  fs::remove(cache);
  put(cache + "/inside", "x");
  Status st = m_->ResetPersistentData();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "删除持久化文件失败: " + cache + ": remove " + cache + ": Is a directory");
  EXPECT_FALSE(fs::exists(data_ + "/qorv_settings.json"));
  EXPECT_FALSE(fs::exists(data_ + "/qorv_tasks.db"));
  EXPECT_FALSE(fs::exists(data_ + "/bt/metainfo"));
  EXPECT_TRUE(fs::exists(data_ + "/downloads/a.bin"));
  ExpectRefusals();
}

}  // namespace
}  // namespace qorv::manager
