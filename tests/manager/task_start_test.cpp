#include "manager/download_manager.h"

#include <set>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "manager_test_peer.h"
#include "task_run_fixture.h"

namespace qorv::manager {
namespace {

using testing::StatusOf;
using testing::TaskRunTest;
using testing::WaitUntil;

class TaskStartTest : public TaskRunTest {};

TEST_F(TaskStartTest, DownloadsWithItsThreadsAndEmitsEachState) {
  const std::string content = testing::RandomBytes(8 << 20, 11);
  const std::string url = Serve("big.bin", content);
  config::DownloadConfig opts = Threads(4);
  // Slow enough that all four workers are fetching at once: unthrottled,
  // the first could finish before the last has started, and the last would
  // take over its idle connection.
  opts.SpeedLimit = 4 << 20;
  auto task = manager_->CreateTask(url, "", &opts);
  ASSERT_TRUE(task) << task.error().Message();
  const std::string id = (*task)->ID;
  ASSERT_TRUE(manager_->StartTask(id));
  ASSERT_TRUE(WaitStatus(id, "completed")) << StatusOf(*manager_, id);
  auto done = manager_->GetTask(id);
  EXPECT_EQ(done->Downloaded.load(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(testing::FileSHA256(done->Path), testing::FileSHA256(served_.File("big.bin")));
  // The finish step sends its event after the status is set.
  testing::WaitUntil([&] { return events_.Statuses(id).size() >= 3; }, std::chrono::seconds(5));
  EXPECT_EQ(events_.Statuses(id), (std::vector<std::string>{"paused", "downloading", "completed"}));

  // Four workers, each on its own connection, fetched ranges of the body.
  // nginx logs a request the client left early (a worker stops at its
  // chunk's end) only once it notices the close.
  std::set<long> connections;
  WaitUntil(
      [&] {
        for (const auto& line : server_->AccessLog()) {
          if (line.status == 206 && line.bytes_sent > 1) connections.insert(line.connection);
        }
        return connections.size() >= 4;
      },
      std::chrono::seconds(5));
  EXPECT_GE(connections.size(), 4u);

  // A finished task starts again like a paused one; a running one is left alone.
  ASSERT_TRUE(manager_->StartTask(id));
  EXPECT_TRUE(manager_->StartTask(id));
  ASSERT_TRUE(WaitStatus(id, "completed"));
}

TEST_F(TaskStartTest, StartRefusals) {
  EXPECT_EQ(manager_->StartTask("nope").error().Message(), "task not found");
  const std::string url = Serve("r.bin", testing::RandomBytes(4096, 5));
  downloader::FileMetadata meta;
  meta.FileName = "r.bin";
  meta.ContentLength = 4096;
  meta.Resumable = true;
  auto task = manager_->CreateTaskWithMeta(url, "", nullptr, &meta);
  ASSERT_TRUE(task);
  const std::string id = (*task)->ID;
  // A resumed task whose partial file is gone.
  (*task)->Update([](downloader::DownloadTask& t) { t.Chunks = {std::make_shared<downloader::Chunk>(0, 0, 4095)}; });
  EXPECT_EQ(manager_->StartTask(id).error().Message(), "本地文件已被删除，无法继续下载，请右键重置任务");
  ASSERT_TRUE(WriteFileAtomic((*task)->Path, "short"));
  EXPECT_EQ(manager_->StartTask(id).error().Message(),
            "本地文件大小已变化（当前 5 字节，预期 4096 字节），为避免产生空洞或混写，请右键重置任务");
  EXPECT_EQ(StatusOf(*manager_, id), "paused");

  // A coding the engine cannot undo fails the run.
  (*task)->Update([](downloader::DownloadTask& t) {
    t.Chunks.clear();
    t.ContentEncoding = "br";
  });
  ASSERT_TRUE(manager_->StartTask(id));
  ASSERT_TRUE(WaitStatus(id, "failed"));
  EXPECT_EQ(manager_->GetTask(id)->ErrorMessage, "服务端返回暂不支持的 Content-Encoding: br");
}

TEST_F(TaskStartTest, StartBeforeTheRunContextFails) {
  DownloadManagerOptions options;
  options.data_dir = JoinPath(data_.path(), "second");
  auto m = DownloadManager::Create(options);
  downloader::FileMetadata meta;
  meta.FileName = "x";
  auto task = m->CreateTaskWithMeta("http://127.0.0.1/x", default_folder_, nullptr, &meta);
  ASSERT_TRUE(task);
  EXPECT_EQ(m->StartTask((*task)->ID).error().Message(), "下载上下文未初始化，请先完成应用启动");
}

TEST_F(TaskStartTest, SupersededWorkerLeavesTheTaskAlone) {
  const std::string url = Serve("old.bin", testing::RandomBytes(4 << 20, 7));
  config::DownloadConfig opts = Threads(2);
  auto task = manager_->CreateTask(url, "", &opts);
  ASSERT_TRUE(task);
  const std::string id = (*task)->ID;
  ASSERT_TRUE(manager_->StartTask(id));
  // Another worker takes the task over while the first one still runs. It
  // names the running downloader, so the monitor's snapshots keep reading
  // the chunks through that downloader's scheduler while its workers write.
  DownloadManagerTestPeer peer(*manager_);
  auto newer = peer.RegisterWorker(id, [] {}, peer.ActiveDownloader(id));
  ASSERT_TRUE(testing::WaitUntil([&] { return peer.StaleWorkersDone(); }, std::chrono::seconds(60)));
  // Its finish step neither recorded an outcome nor announced one.
  EXPECT_EQ(events_.Statuses(id), (std::vector<std::string>{"paused", "downloading"}));
  EXPECT_TRUE(peer.WorkerRunning(id));  // the newer registration stays
  peer.FinishWorker(id, newer);
}

class TaskQueueTest : public TaskRunTest {
 protected:
  // Each task takes about two seconds on one connection.
  std::string LimitRate() const override { return "1m"; }
};

TEST_F(TaskQueueTest, LimitQueuesInCreationOrderAndRaisingItStartsTheNext) {
  manager_->SetMaxConcurrentTasks(2);
  std::vector<std::string> ids;
  std::vector<std::string> sums;
  config::DownloadConfig opts = Threads(1);
  for (int i = 0; i < 5; ++i) {
    const std::string name = fmt::format("q{}.bin", i);
    const std::string url = Serve(name, testing::RandomBytes(2 << 20, 100 + i));
    auto task = manager_->CreateTask(url, "", &opts);
    ASSERT_TRUE(task) << task.error().Message();
    ids.push_back((*task)->ID);
    sums.push_back(testing::FileSHA256(served_.File(name)));
  }
  // Started newest first: the queue still follows creation order.
  for (int i = 4; i >= 0; --i) ASSERT_TRUE(manager_->StartTask(ids[i]));
  int downloading = 0, queued = 0;
  for (const auto& id : ids) {
    const std::string s = StatusOf(*manager_, id);
    downloading += s == "downloading";
    queued += s == "queued";
  }
  EXPECT_EQ(downloading, 2);
  EXPECT_EQ(queued, 3);
  EXPECT_EQ(StatusOf(*manager_, ids[4]), "downloading");
  EXPECT_EQ(StatusOf(*manager_, ids[3]), "downloading");

  manager_->SetMaxConcurrentTasks(3);
  EXPECT_EQ(StatusOf(*manager_, ids[0]), "downloading");  // at once, the oldest queued
  EXPECT_EQ(StatusOf(*manager_, ids[1]), "queued");

  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(WaitStatus(ids[i], "completed")) << i << " " << StatusOf(*manager_, ids[i]);
    EXPECT_EQ(testing::FileSHA256(manager_->GetTask(ids[i])->Path), sums[i]);
  }
  EXPECT_EQ(events_.FirstReached("downloading"),
            (std::vector<std::string>{ids[4], ids[3], ids[0], ids[1], ids[2]}));
}

class TaskResumeTest : public TaskRunTest {
 protected:
  std::string LimitRate() const override { return "1m"; }
};

TEST_F(TaskResumeTest, RemoteChangeBetweenPauseAndResumeRestartsFromTheFirstByte) {
  const std::string old_content = testing::RandomBytes(6 << 20, 21);
  const std::string url = Serve("doc.bin", old_content, 1'700'000'000);
  config::DownloadConfig opts = Threads(2);
  // nginx throttles each request, not the task: a run whose chunk requests
  // are short can finish before the cancellation. The task's own limit
  // keeps the first run going for seconds.
  opts.SpeedLimit = 1 << 20;
  auto task = manager_->CreateTask(url, "", &opts);
  ASSERT_TRUE(task);
  const std::string id = (*task)->ID;
  ASSERT_TRUE(manager_->StartTask(id));
  ASSERT_TRUE(testing::WaitUntil([&] { return manager_->GetTask(id)->Downloaded.load() > (1 << 20); }));
  DownloadManagerTestPeer(*manager_).CancelWorker(id);
  ASSERT_TRUE(WaitStatus(id, "paused"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !DownloadManagerTestPeer(*manager_).WorkerRunning(id); }));
  auto paused = manager_->GetTask(id);
  ASSERT_FALSE(paused->Chunks.empty());
  ASSERT_GT(paused->Downloaded.load(), 0);

  // Same size, new content and time: a new ETag and Last-Modified.
  const std::string new_content = testing::RandomBytes(old_content.size(), 22);
  testing::WriteServedFile(served_.File("doc.bin"), new_content, 1'700'000'500);
  const size_t log_before = server_->AccessLog().size();
  LogCapture logs;
  ASSERT_TRUE(manager_->StartTask(id));
  ASSERT_TRUE(WaitStatus(id, "completed", std::chrono::seconds(90)));
  EXPECT_TRUE(logs.Contains("[StartTask] ETag 变化"));
  EXPECT_EQ(testing::FileSHA256(paused->Path), testing::FileSHA256(served_.File("doc.bin")));

  // The second run asked for the whole body again.
  long long bytes_after = 0;
  bool from_zero = false;
  auto log = server_->AccessLog();
  for (size_t i = log_before; i < log.size(); ++i) {
    if (log[i].bytes_sent > 1) bytes_after += log[i].bytes_sent;
    if (log[i].range.starts_with("bytes=0-") && log[i].range != "bytes=0-0") from_zero = true;
  }
  EXPECT_TRUE(from_zero);
  EXPECT_GE(bytes_after, static_cast<long long>(new_content.size()));
}

TEST_F(TaskResumeTest, ConfigEditsWaitForAStoppedTask) {
  const std::string url = Serve("edit.bin", testing::RandomBytes(6 << 20, 31));
  config::DownloadConfig opts = Threads(1);
  opts.SpeedLimit = 1 << 20;  // still running at the cancellation
  auto task = manager_->CreateTask(url, "", &opts);
  ASSERT_TRUE(task);
  const std::string id = (*task)->ID;
  config::DownloadConfig edit = Threads(3);
  edit.Headers = {{"X-Test", "1"}};
  ASSERT_TRUE(manager_->StartTask(id));
  EXPECT_EQ(manager_->UpdateTaskConfig(id, &edit).error().Message(),
            "安全拦截：由于任务正在运行，无法修改参数，请先暂停");
  EXPECT_EQ(manager_->UpdateTaskConfig("nope", &edit).error().Message(), "任务不存在: nope");
  EXPECT_EQ(manager_->UpdateTaskConfig(id, nullptr).error().Message(), "任务配置不能为空");
  DownloadManagerTestPeer(*manager_).CancelWorker(id);
  ASSERT_TRUE(testing::WaitUntil([&] { return !DownloadManagerTestPeer(*manager_).WorkerRunning(id); }));
  ASSERT_TRUE(manager_->UpdateTaskConfig(id, &edit));
  auto copy = manager_->GetTask(id);
  EXPECT_EQ(copy->PreferredThreadCount, 3);
  EXPECT_EQ(copy->Config->Headers, edit.Headers);
  EXPECT_EQ(events_.Statuses(id).back(), "paused");
}

}  // namespace
}  // namespace qorv::manager
