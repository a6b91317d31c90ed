#include "manager/download_manager.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "manager_test_peer.h"
#include "task_run_fixture.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using testing::StatusOf;
using testing::TaskRunTest;

class TaskCreateTest : public TaskRunTest {};

TEST_F(TaskCreateTest, ProbedTaskLandsPausedInItsCategoryFolder) {
  const std::string content = testing::RandomBytes(3 << 20, 1);
  const std::string url = Serve("tool.bin", content);
  config::DownloadConfig opts = Threads(100);
  auto task = manager_->CreateTask(url, "", &opts);
  ASSERT_TRUE(task) << task.error().Message();
  auto copy = manager_->GetTask((*task)->ID);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Status, downloader::TaskStatus::kPaused);
  EXPECT_EQ(copy->FileName, "tool.bin");
  EXPECT_EQ(copy->TotalSize, static_cast<int64_t>(content.size()));
  EXPECT_EQ(copy->Path, JoinPath(category_folder_, "tool.bin"));
  EXPECT_EQ(copy->CategoryID, "bins");
  EXPECT_EQ(copy->CategoryName, "二进制");
  EXPECT_EQ(copy->PreferredThreadCount, 64);
  EXPECT_EQ(copy->Config->ThreadCount, 64);
  EXPECT_FALSE(copy->ETag.empty());
  EXPECT_TRUE(copy->Chunks.empty());
  EXPECT_TRUE(IsDirectory(category_folder_));  // made on demand
  const auto history = manager_->GetSettings().SavePathHistory;
  EXPECT_NE(std::find(history.begin(), history.end(), category_folder_), history.end());
  EXPECT_EQ(events_.Statuses(copy->ID), std::vector<std::string>{"paused"});

  // Another folder than the default keeps that folder, still categorised.
  const std::string other = JoinPath(downloads_.path(), "other");
  auto elsewhere = manager_->CreateTask(url, other, nullptr);
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  EXPECT_EQ((*elsewhere)->Path, JoinPath(other, "tool.bin"));
  EXPECT_EQ((*elsewhere)->CategoryID, "bins");
}

TEST_F(TaskCreateTest, RequestedAndCallerNamesStayInTheSaveFolder) {
  const std::string url = Serve("data.txt", "hello");
  downloader::FileMetadata meta;
  meta.FileName = "../../escape.txt";
  meta.ContentLength = 5;
  meta.Resumable = true;
  auto from_meta = manager_->CreateTaskWithMeta(url, "", nullptr, &meta);
  ASSERT_TRUE(from_meta) << from_meta.error().Message();
  EXPECT_EQ((*from_meta)->Path, JoinPath(default_folder_, "escape.txt"));
  EXPECT_EQ(meta.FileName, "escape.txt");

  meta.FileName = "/etc/passwd";
  auto absolute = manager_->CreateTaskWithMeta(url, "", nullptr, &meta);
  ASSERT_TRUE(absolute);
  EXPECT_EQ((*absolute)->Path, JoinPath(default_folder_, "passwd"));

  config::DownloadConfig opts;
  opts.FileName = "a/b.txt";
  auto requested = manager_->CreateTask(url, "", &opts);
  ASSERT_TRUE(requested) << requested.error().Message();
  EXPECT_EQ((*requested)->Path, JoinPath(default_folder_, "b.txt"));
  opts.FileName = "..";
  auto dots = manager_->CreateTask(url, "", &opts);
  ASSERT_TRUE(dots);
  EXPECT_EQ((*dots)->FileName, "data.txt");
}

TEST_F(TaskCreateTest, ConcurrentCreationsOfOneURLGetDistinctNamesAndIds) {
  const std::string url = Serve("same.dat", testing::RandomBytes(1 << 16, 2));
  // A task record also blocks its path when no file exists yet, whatever
  // the letter case.
  std::vector<Result<downloader::TaskPtr>> results(4, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = manager_->CreateTask(url, default_folder_, nullptr); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids, paths;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    ids.insert((*r)->ID);
    paths.insert((*r)->Path);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(paths, (std::set<std::string>{JoinPath(default_folder_, "same.dat"),
                                          JoinPath(default_folder_, "same (1).dat"),
                                          JoinPath(default_folder_, "same (2).dat"),
                                          JoinPath(default_folder_, "same (3).dat")}));

  downloader::FileMetadata meta;
  meta.FileName = "SAME.DAT";
  auto folded = manager_->CreateTaskWithMeta(url, default_folder_, nullptr, &meta);
  ASSERT_TRUE(folded);
  EXPECT_EQ((*folded)->FileName, "SAME (4).DAT");
}

TEST_F(TaskCreateTest, FailuresStoreNothing) {
  const std::string url = Serve("f.txt", "x");
  const std::string not_a_folder = JoinPath(downloads_.path(), "plain-file");
  ASSERT_TRUE(WriteFileAtomic(not_a_folder, "x"));
  downloader::FileMetadata meta;
  meta.FileName = "f.txt";
  struct Case {
    std::string folder, error;
  } cases[] = {
      {"downloads", "保存路径必须是绝对路径（如 D:\\Downloads），当前输入: downloads"},
      {not_a_folder, "保存路径不是有效目录: " + not_a_folder},
      {JoinPath(not_a_folder, "sub"), "保存路径无效: "},
  };
  for (const auto& c : cases) {
    auto r = manager_->CreateTaskWithMeta(url, c.folder, nullptr, &meta);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
  }
  auto missing = manager_->CreateTaskWithMeta(url, "", nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "元数据不能为空");
  auto unreachable = manager_->CreateTask("http://127.0.0.1:1/none", "", nullptr);
  EXPECT_FALSE(unreachable);
  EXPECT_TRUE(manager_->GetTasks().empty());

  ASSERT_TRUE(manager_->Shutdown());
  auto late = manager_->CreateTaskWithMeta(url, "", nullptr, &meta);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "应用正在退出或重置，无法创建任务");
}

TEST_F(TaskCreateTest, QueriesLimitsAndProbe) {
  const std::string url = Serve("q.bin", testing::RandomBytes(1000, 3));
  downloader::FileMetadata meta;
  meta.FileName = "q.bin";
  auto first = manager_->CreateTaskWithMeta(url, "", nullptr, &meta);
  auto second = manager_->CreateTaskWithMeta(url, "", nullptr, &meta);
  ASSERT_TRUE(first && second);
  auto tasks = manager_->GetTasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]->ID, (*first)->ID);
  EXPECT_NE(tasks[0].get(), first->get());  // copies, never the live record

  manager_->SetGlobalSpeedLimit(1'000'000);
  EXPECT_EQ(DownloadManagerTestPeer(*manager_).GlobalLimiter()->GetLimit(), 1'000'000);
  EXPECT_EQ(manager_->GetSettings().SpeedLimit, 1'000'000);
  manager_->SetMaxConcurrentTasks(-1);
  EXPECT_EQ(manager_->GetMaxConcurrentTasks(), -1);
  EXPECT_EQ(manager_->GetSettings().MaxConcurrentTasks, -1);

  // Creation order is created_time, then id, whatever the ids say.
  DownloadManagerTestPeer peer(*manager_);
  auto late = testing::MakeTask("1", downloader::TaskStatus::kPaused);
  auto early = testing::MakeTask("9", downloader::TaskStatus::kQueued);
  auto tie = testing::MakeTask("5", downloader::TaskStatus::kQueued);
  late->CreatedTime = WallTime(std::chrono::seconds(20));
  early->CreatedTime = WallTime(std::chrono::seconds(10));
  tie->CreatedTime = early->CreatedTime;
  for (const auto& t : {late, early, tie}) peer.AddTask(t);
  const downloader::TaskStatus queued[] = {downloader::TaskStatus::kQueued};
  auto ordered = peer.SortedTasksByStatuses(queued);
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0]->ID, "5");
  EXPECT_EQ(ordered[1]->ID, "9");
  EXPECT_EQ(manager_->GetTasks()[2]->ID, "1");

  auto probed = manager_->ProbeURL(url, nullptr);
  ASSERT_TRUE(probed) << probed.error().Message();
  EXPECT_EQ(probed->ContentLength, 1000);
  EXPECT_TRUE(probed->Resumable);
  EXPECT_EQ(manager_->GetTasks().size(), 5u);  // a probe stores nothing
}

// Every URL the manager logs on the road of a download (probe, creation,
// start) shows the user but never the password.
TEST_F(TaskCreateTest, URLPasswordsNeverReachTheLog) {
  const std::string plain = Serve("pw.bin", testing::RandomBytes(64 << 10, 9));
  ASSERT_TRUE(plain.starts_with("http://"));
  const std::string url = "http://alice:s3cr3t@" + plain.substr(7);
  Logger::Get().SetDebug(true);
  LogCapture logs;
  ASSERT_TRUE(manager_->ProbeURL(url, nullptr));
  auto task = manager_->CreateTask(url, "", nullptr);
  ASSERT_TRUE(task) << task.error().Message();
  ASSERT_TRUE(manager_->StartTask((*task)->ID));
  ASSERT_TRUE(WaitStatus((*task)->ID, "completed"));
  Logger::Get().SetDebug(true);

  int masked = 0;
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    if (line.find("alice:xxxxx@") != std::string::npos) ++masked;
  }
  // The probe, creation and start lines name the URL.
  EXPECT_GE(masked, 3);
}

}  // namespace
}  // namespace qorv::manager
