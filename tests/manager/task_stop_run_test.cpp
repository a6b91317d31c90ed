#include "manager/download_manager.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/download_manager_defaults.h"
#include "manager_test_peer.h"
#include "task_run_fixture.h"

namespace qorv::manager {
namespace {

using testing::TaskRunTest;
using testing::StatusOf;
using testing::WaitUntil;
using SteadyClock = std::chrono::steady_clock;

class TaskStopRunTest : public TaskRunTest {
 protected:
  std::string Create(const std::string& name, const std::string& content, int threads) {
    const std::string url = Serve(name, content);
    config::DownloadConfig opts = Threads(threads);
    // nginx's limit lets every request send its first second at once, and
    // the workers' ranges are many short requests: only the task's own
    // limit keeps a run going long enough to stop it halfway.
    opts.SpeedLimit = 2 << 20;
    auto task = manager_->CreateTask(url, "", &opts);
    EXPECT_TRUE(task) << task.error().Message();
    return task ? (*task)->ID : std::string();
  }
  bool Running(const std::string& id) { return DownloadManagerTestPeer(*manager_).WorkerRunning(id); }
  int64_t Downloaded(const std::string& id) { return manager_->GetTask(id)->Downloaded.load(); }
};

// A pause ends the worker while its transfers are mid-download (on a quiet
// machine within a fraction of a second). That it ended the run, not the
// download's end, shows in the bytes: fewer than the file's when it stopped.
// How long the stop took is recorded, not bounded: on a machine busy with
// another build beside the suite it once took 2.2 s.
TEST_F(TaskStopRunTest, PauseStopsTheWorkerPromptlyAndKeepsEveryConfirmedByte) {
  const std::string content = testing::RandomBytes(12 << 20, 41);
  const std::string id = Create("p.bin", content, 4);
  ASSERT_TRUE(manager_->StartTask(id));
  ASSERT_TRUE(WaitUntil([&] { return Downloaded(id) > (1 << 20); }));

  const auto paused_at = SteadyClock::now();
  manager_->PauseTask(id);
  EXPECT_EQ(StatusOf(*manager_, id), "paused");
  ASSERT_TRUE(WaitUntil([&] { return !Running(id); }, std::chrono::seconds(10)));
  RecordProperty("stop_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               SteadyClock::now() - paused_at).count()));
  EXPECT_EQ(StatusOf(*manager_, id), "paused");

  // Every byte the chunks count as confirmed is on disk and right.
  auto paused = manager_->GetTask(id);
  ASSERT_FALSE(paused->Chunks.empty());
  auto on_disk = ReadFile(paused->Path);
  ASSERT_TRUE(on_disk);
  int64_t confirmed = 0;
  for (const auto& c : paused->Chunks) {
    const int64_t n = c->DownloadedBytes();
    confirmed += n;
    ASSERT_LE(c->Start + n, static_cast<int64_t>(on_disk->size()));
    EXPECT_EQ(on_disk->compare(c->Start, n, content, c->Start, n), 0) << "chunk " << c->ID;
  }
  EXPECT_EQ(confirmed, paused->Downloaded.load());
  EXPECT_GT(confirmed, 1 << 20);
  EXPECT_LT(confirmed, static_cast<int64_t>(content.size()));
  // And the saved record says the same.
  ASSERT_TRUE(WaitUntil([&] {
    auto store = DownloadManagerTestPeer(*manager_).Store();
    auto all = store->LoadAllTasks();
    for (const auto& t : *all) {
      if (t->ID == id) return t->Status == downloader::TaskStatus::kPaused && t->Downloaded.load() == confirmed;
    }
    return false;
  }, std::chrono::seconds(10)));

  // From its start the task said "downloading" (the start and its progress
  // updates), then "paused" at once, before the worker had ended, and
  // nothing but "paused" after that.
  const auto before_resume = events_.Statuses(id);
  auto run = std::find(before_resume.begin(), before_resume.end(), "downloading");
  ASSERT_NE(run, before_resume.end());
  auto pause = std::find_if(run, before_resume.end(), [](const std::string& s) { return s != "downloading"; });
  ASSERT_NE(pause, before_resume.end());
  EXPECT_TRUE(std::all_of(pause, before_resume.end(), [](const std::string& s) { return s == "paused"; }));

  // The resumed run fetches only the rest and ends with the whole file.
  ASSERT_TRUE(manager_->StartTask(id));
  ASSERT_TRUE(WaitStatus(id, "completed")) << StatusOf(*manager_, id);
  EXPECT_EQ(testing::FileSHA256(paused->Path), testing::FileSHA256(served_.File("p.bin")));
  // Events reach their listener after the status they carry is set.
  EXPECT_TRUE(WaitUntil([&] {
    const auto all = events_.Statuses(id);
    return !all.empty() && all.back() == "completed";
  })) << events_.Statuses(id).back();
}

TEST_F(TaskStopRunTest, DeletingRunningTasksRemovesTheFileOnlyWhenAsked) {
  const std::string with_file = Create("a.bin", testing::RandomBytes(6 << 20, 51), 2);
  const std::string keep_file = Create("b.bin", testing::RandomBytes(6 << 20, 52), 2);
  ASSERT_TRUE(manager_->StartTask(with_file));
  ASSERT_TRUE(manager_->StartTask(keep_file));
  ASSERT_TRUE(WaitUntil([&] { return Downloaded(with_file) > (256 << 10) && Downloaded(keep_file) > (256 << 10); }));
  const std::string path_a = manager_->GetTask(with_file)->Path;
  const std::string path_b = manager_->GetTask(keep_file)->Path;

  ASSERT_TRUE(manager_->DeleteTask(with_file, true));
  EXPECT_FALSE(Running(with_file));
  EXPECT_FALSE(PathExists(path_a));
  EXPECT_EQ(manager_->GetTask(with_file), nullptr);

  ASSERT_TRUE(manager_->DeleteTask(keep_file, false));
  EXPECT_FALSE(Running(keep_file));
  EXPECT_TRUE(PathExists(path_b));
  EXPECT_EQ(manager_->GetTask(keep_file), nullptr);

  // Nothing of either comes back: no late write recreates the file or the
  // record once both workers' threads (their finish steps included) and
  // every background save have ended.
  DownloadManagerTestPeer peer(*manager_);
  ASSERT_TRUE(WaitUntil([&] { return peer.WorkerThreadsRunning() == 0; }, std::chrono::seconds(10)));
  peer.WaitSaverIdle();
  EXPECT_FALSE(PathExists(path_a));
  auto stored = DownloadManagerTestPeer(*manager_).Store()->LoadAllTasks();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

TEST_F(TaskStopRunTest, PauseAllAndStartAllKeepToTheConcurrencyLimit) {
  manager_->SetMaxConcurrentTasks(2);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(Create(fmt::format("c{}.bin", i), testing::RandomBytes(3 << 20, 60 + i), 1));
  }
  auto count = [&](const std::string& status) {
    return std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return StatusOf(*manager_, id) == status; });
  };

  manager_->StartAllTasks();
  EXPECT_EQ(count("downloading"), 2);
  EXPECT_EQ(count("queued"), 2);
  EXPECT_EQ(StatusOf(*manager_, ids[0]), "downloading");  // oldest first
  EXPECT_EQ(StatusOf(*manager_, ids[1]), "downloading");

  manager_->PauseAllTasks();
  EXPECT_EQ(count("paused"), 4);
  // The ended workers refilled the queue (their finish steps are over once
  // their threads have returned), and found nothing to start.
  ASSERT_TRUE(WaitUntil([&] { return DownloadManagerTestPeer(*manager_).WorkerThreadsRunning() == 0; },
                        std::chrono::seconds(5)));
  EXPECT_EQ(DownloadManagerTestPeer(*manager_).ActiveWorkers(), 0u);
  EXPECT_EQ(count("paused"), 4);

  manager_->StartAllTasks();
  EXPECT_EQ(count("downloading"), 2);
  EXPECT_EQ(count("queued"), 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(WaitStatus(ids[i], "completed")) << i << " " << StatusOf(*manager_, ids[i]);
    EXPECT_EQ(testing::FileSHA256(manager_->GetTask(ids[i])->Path), testing::FileSHA256(served_.File(fmt::format("c{}.bin", i))));
  }
}

}  // namespace
}  // namespace qorv::manager
