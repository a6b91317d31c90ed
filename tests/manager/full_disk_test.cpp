// A data folder that fills: every add that answered a task id survives a
// SIGKILL, adds made while the folder is full answer the reason, and a
// folder with little room at start refuses writes without losing what it
// held.

#include <unistd.h>

#include <csignal>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/lmdb_task_store.h"
#include "manager/download_manager.h"
#include "small_volume.h"
#include "support/offline_settings.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "task_run_fixture.h"
#include "qorv_paths/QORV_FULL_DISK_CHILD.h"

namespace qorv::manager {
namespace {

constexpr const char* kStoreFull = "任务数据库磁盘空间不足";

std::unique_ptr<DownloadManager> openManager(const std::string& data_dir) {
  qorv::testing::KeepTrackerListsOffline(data_dir);
  DownloadManagerOptions options;
  options.headless = true;
  options.data_dir = data_dir;
  return DownloadManager::Create(options);
}

std::set<std::string> taskIDs(const DownloadManager& m) {
  std::set<std::string> ids;
  for (const auto& t : m.GetTasks()) ids.insert(t->ID);
  return ids;
}

Result<downloader::TaskPtr> addTask(DownloadManager& m, const std::string& folder, int n) {
  downloader::FileMetadata meta;
  meta.FileName = fmt::format("file{}.bin", n);
  meta.ContentLength = 1 << 20;
  meta.Resumable = true;
  return m.CreateTaskWithMeta(fmt::format("http://127.0.0.1:9/file{}.bin", n), folder, nullptr, &meta);
}

// The lines of the child's log, split into ids answered and errors.
struct ChildLog {
  std::vector<std::string> ids;
  std::vector<std::string> full_errors;   // while the folder was full
  std::vector<std::string> late_errors;   // after the room came back
  bool full = false;
  bool done = false;
};

ChildLog readChildLog(const std::string& path) {
  ChildLog log;
  auto text = ReadFile(path);
  if (!text) return log;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("A ")) log.ids.push_back(line.substr(2));
    if (line.starts_with("E ")) log.full_errors.push_back(line.substr(2));
    if (line.starts_with("E2 ")) log.late_errors.push_back(line.substr(3));
    if (line == "FULL") log.full = true;
    if (line == "DONE") log.done = true;
  }
  return log;
}

TEST(FullDiskTest, EveryAnsweredAddSurvivesAKillAndAddsWhileFullAnswerTheReason) {
  testing::SmallVolume vol(32 << 20);
  if (!vol.SkipReason().empty()) GTEST_SKIP() << vol.SkipReason();
  const std::string data = vol.File("data");
  ASSERT_TRUE(MakeDirs(data));
  qorv::testing::TempDir outside;  // the downloads and the child's log
  // Room for a journal of about 1 MiB and a few thousand records.
  vol.Fill(7 << 20);
  const std::string log_path = outside.File("adds.log");
  const std::string go = outside.File("go");
  qorv::testing::Subprocess child({QORV_FULL_DISK_CHILD, data, outside.path(), log_path, go});
  ASSERT_TRUE(testing::WaitUntil([&] { return readChildLog(log_path).full; }, std::chrono::seconds(180)));
  ChildLog full = readChildLog(log_path);
  ASSERT_GT(full.ids.size(), 100u) << "the folder filled before any add";
  ASSERT_FALSE(full.full_errors.empty());
  for (const auto& err : full.full_errors) {
    EXPECT_NE(err.find("保存任务失败，任务未创建"), std::string::npos) << err;
    EXPECT_NE(err.find(kStoreFull), std::string::npos) << err;
  }

  // The room comes back; the child adds more, and is killed.
  vol.Unfill();
  ASSERT_TRUE(WriteFileAtomic(go, "go"));
  ASSERT_TRUE(testing::WaitUntil([&] { return readChildLog(log_path).done; }, std::chrono::seconds(60)));
  child.Stop(SIGKILL);
  ChildLog log = readChildLog(log_path);
  EXPECT_TRUE(log.late_errors.empty()) << log.late_errors.front();
  EXPECT_EQ(log.ids.size(), full.ids.size() + 50);

  auto m = openManager(data);
  ASSERT_TRUE(m->HasTaskDatabase());
  const std::set<std::string> stored = taskIDs(*m);
  size_t missing = 0;
  for (const auto& id : log.ids) missing += stored.contains(id) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << log.ids.size() << " answered adds";
  // Nothing that was refused came back.
  EXPECT_EQ(stored.size(), log.ids.size());
  EXPECT_TRUE(m->Shutdown());
}

// The start the issue of a full folder began with: a database whose journal
// has to be made anew on a folder with 1 MiB free. It opens, shows what it
// holds, refuses every write with the reason (and takes no room for the
// journal), shutdown says what it could not save, and once room is back
// everything is there.
TEST(FullDiskTest, AFolderWithLittleRoomAtStartRefusesWritesAndLosesNothing) {
  testing::SmallVolume vol(16 << 20);
  if (!vol.SkipReason().empty()) GTEST_SKIP() << vol.SkipReason();
  const std::string data = vol.File("data");
  ASSERT_TRUE(MakeDirs(data));
  qorv::testing::TempDir outside;
  std::set<std::string> want;
  {
    auto m = openManager(data);
    for (int i = 0; i < 30; ++i) {
      auto t = addTask(*m, outside.path(), i);
      ASSERT_TRUE(t) << t.error().Message();
      want.insert((*t)->ID);
    }
    ASSERT_TRUE(m->Shutdown());
  }
  const std::string journal = TaskJournalPath(JoinPath(data, kTaskStoreFileName));
  ASSERT_EQ(::unlink(journal.c_str()), 0);
  vol.Fill(1 << 20);
  const int64_t free_before = vol.Free();
  {
    auto m = openManager(data);
    ASSERT_TRUE(m->HasTaskDatabase()) << "no fallback to the JSON list";
    EXPECT_EQ(taskIDs(*m), want);
    // No journal fill took the little room there was.
    EXPECT_GE(vol.Free(), free_before - (256 << 10));

    const std::string folder = outside.File("new");
    auto added = addTask(*m, folder, 100);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().Has(ErrorCode::kDiskFull)) << added.error().Message();
    EXPECT_NE(added.error().Message().find(kStoreFull), std::string::npos) << added.error().Message();
    EXPECT_EQ(taskIDs(*m), want);
    const auto history = m->GetSettings().SavePathHistory;
    EXPECT_EQ(std::count(history.begin(), history.end(), folder), 0);

    auto deleted = m->DeleteTask(*want.begin(), false);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().Has(ErrorCode::kDiskFull)) << deleted.error().Message();
    EXPECT_NE(deleted.error().Message().find(kStoreFull), std::string::npos) << deleted.error().Message();
    EXPECT_EQ(taskIDs(*m), want);

    auto shut = m->Shutdown();
    ASSERT_FALSE(shut);
    EXPECT_NE(shut.error().Message().find("保存退出任务快照: 30 个任务的退出状态未能保存"), std::string::npos)
        << shut.error().Message();
  }
  vol.Unfill();
  auto m = openManager(data);
  EXPECT_EQ(taskIDs(*m), want);
  EXPECT_TRUE(addTask(*m, outside.path(), 200));
  EXPECT_TRUE(m->Shutdown());
}

}  // namespace
}  // namespace qorv::manager
