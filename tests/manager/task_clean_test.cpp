#include "manager/download_manager.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "stop_ops_fixture.h"

namespace qorv::manager {
namespace {

using downloader::TaskStatus;
using testing::StopOpsTest;

class TaskCleanTest : public StopOpsTest {
 protected:
  void SetUp() override {
    StopOpsTest::SetUp();
    const std::string bytes = "done";
    Add("gone-1", TaskStatus::kCompleted);
    Add("gone-2", TaskStatus::kCompleted);
    Add("here", TaskStatus::kCompleted, "", &bytes);
    Add("failed-gone", TaskStatus::kFailed);
    Add("paused-gone", TaskStatus::kPaused);
    // Looking it up fails with "not a directory", not "no such file":
    // nothing says the download is gone, so it stays.
    Add("unclear", TaskStatus::kCompleted, JoinPath(dir_.File("here.bin"), "x"));
    Add("running", TaskStatus::kDownloading);
    ASSERT_TRUE(m_->SaveTasks());
  }
  std::vector<std::string> Left() {
    std::vector<std::string> ids;
    for (const auto& t : m_->TaskSnapshots()) ids.push_back(t->ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // List events sent from the cleaning thread itself (the monitor sends
  // its own from its thread).
  void CountBulk() {
    bulk_ = std::make_shared<std::atomic<size_t>>(0);
    auto bulk = bulk_;
    const auto self = std::this_thread::get_id();
    m_->SetEventEmitter([bulk, self](const std::string& name, const Json&) {
      if (name == "tasks_updated" && std::this_thread::get_id() == self) ++*bulk;
    });
  }
  size_t BulkUpdates() const { return bulk_->load(); }
  std::shared_ptr<std::atomic<size_t>> bulk_;
};

TEST_F(TaskCleanTest, RemovesOnlyCompletedTasksWhoseFileIsGone) {
  CountBulk();
  LogCapture logs;
  EXPECT_EQ(m_->CleanDeletedTasks(), 2);
  EXPECT_EQ(Left(), (std::vector<std::string>{"failed-gone", "here", "paused-gone", "running", "unclear"}));
  auto stored = Stored();
  EXPECT_FALSE(stored.contains("gone-1"));
  EXPECT_FALSE(stored.contains("gone-2"));
  EXPECT_TRUE(stored.contains("here"));
  EXPECT_TRUE(logs.Contains("[CleanDeletedTasks] 已清理 2 个文件丢失的任务"));
  EXPECT_EQ(BulkUpdates(), 1u);

  // Nothing left to clean: no list event, no log line.
  logs.Clear();
  EXPECT_EQ(m_->CleanDeletedTasks(), 0);
  EXPECT_EQ(BulkUpdates(), 1u);
  EXPECT_FALSE(logs.Contains("[CleanDeletedTasks]"));
}

TEST_F(TaskCleanTest, ByIDsLooksOnlyAtTheListedTasks) {
  EXPECT_EQ(m_->CleanDeletedTasksByIDs({"gone-1", "", "here", "paused-gone", "nope"}), 1);
  EXPECT_EQ(Left(), (std::vector<std::string>{"failed-gone", "gone-2", "here", "paused-gone", "running",
                                              "unclear"}));
}

TEST_F(TaskCleanTest, ByIDsWithNothingToLookAtReturnsAtOnce) {
  // A delete that waits for a stubborn worker holds the task-lifecycle
  // lock meanwhile; an empty list must not queue behind it.
  // The delete gives up on the worker only after this wait; calls that
  // queued behind it would return after it, when the delete is done.
  Peer().SetWorkerStopTimeout(std::chrono::seconds(5));
  auto w = Stubborn("running");
  auto del = std::async(std::launch::async, [&] { return m_->DeleteTask("running", false); });
  // The delete has cancelled the worker: it now waits for it, holding the
  // task-operation lock.
  ASSERT_TRUE(testing::WaitUntil([&] { return w.cancels->load() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(m_->CleanDeletedTasksByIDs({}), 0);
  EXPECT_EQ(m_->CleanDeletedTasksByIDs({"", ""}), 0);
  EXPECT_EQ(del.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the calls waited for the delete";
  EXPECT_FALSE(del.get());
  Peer().FinishWorker("running", w.ticket);
  EXPECT_EQ(Peer().TaskCount(), 7u);
}

}  // namespace
}  // namespace qorv::manager
