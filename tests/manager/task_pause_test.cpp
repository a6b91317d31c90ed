/*
 * Checks pausing one task and pausing all through what it leaves behind: the task's status, the
 * emitted status events, the stored record and the cancel count of a fake worker. A pause cancels
 * a worker but does not unregister it, so tests that use one end it themselves with FinishWorker
 * and its ticket. The last test shuts the manager down first and checks that pausing, deleting,
 * resetting and cleaning then change nothing.
 */
#include "manager/download_manager.h"

#include <gtest/gtest.h>

#include "base/logger.h"
#include "stop_ops_fixture.h"

namespace qorv::manager {
namespace {

using downloader::TaskStatus;
using testing::StopOpsTest;

class TaskPauseTest : public StopOpsTest {};

// The worker flag decides for finished tasks: a completed task without a worker stays completed,
// while one with a worker becomes paused.
TEST_F(TaskPauseTest, PauseStopsRunsOnTheirWayAndLeavesFinishedTasks) {
  struct Case {
    TaskStatus status;
    bool worker;
    const char* want;
  };
  const Case cases[] = {
      {TaskStatus::kQueued, false, "paused"},     {TaskStatus::kDownloading, true, "paused"},
      {TaskStatus::kDownloading, false, "paused"}, {TaskStatus::kProbing, false, "paused"},
      {TaskStatus::kMerging, false, "paused"},    {TaskStatus::kPaused, false, "paused"},
      {TaskStatus::kCompleted, false, "completed"}, {TaskStatus::kFailed, false, "failed"},
      // A worker still registered means a run is going on, whatever the status says.
      {TaskStatus::kCompleted, true, "paused"},   {TaskStatus::kFailed, true, "paused"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("t{}", n++);
    SCOPED_TRACE(id);
    Add(id, c.status);
    testing::StopOpsTest::FakeWorker w;
    if (c.worker) w = Stubborn(id);
    m_->PauseTask(id);
    EXPECT_EQ(StatusOfTask(id), c.want);
    // One pause sends exactly one event with the resulting status, even when the task was left as
    // it was.
    EXPECT_EQ(events_.Statuses(id), std::vector<std::string>{c.want});
    EXPECT_TRUE(WaitStored(id, c.want));
    if (c.worker) {
      // The worker is told to stop once, and the pause does not wait for it to end.
      EXPECT_EQ(w.cancels->load(), 1);
      // The registration stays until the worker's own finish step.
      EXPECT_TRUE(Peer().WorkerRunning(id));
      Peer().FinishWorker(id, w.ticket);
      EXPECT_FALSE(Peer().WorkerRunning(id));
    }
  }
  m_->PauseTask("nope");  // nothing to emit, nothing fails
  EXPECT_TRUE(events_.Statuses("nope").empty());
}

TEST_F(TaskPauseTest, PauseAllPausesQueuedThenDownloadingAndNothingElse) {
  // Ids sort the downloading tasks before the queued one: the events still
  // come queued first.
  Add("a-dl", TaskStatus::kDownloading);
  Add("b-dl", TaskStatus::kDownloading);
  Add("z-q", TaskStatus::kQueued);
  Add("c-done", TaskStatus::kCompleted);
  Add("d-fail", TaskStatus::kFailed);
  Add("e-paused", TaskStatus::kPaused);
  auto w = Stubborn("a-dl");
  m_->PauseAllTasks();
  for (const char* id : {"a-dl", "b-dl", "z-q", "e-paused"}) EXPECT_EQ(StatusOfTask(id), "paused") << id;
  EXPECT_EQ(StatusOfTask("c-done"), "completed");
  EXPECT_EQ(StatusOfTask("d-fail"), "failed");
  EXPECT_EQ(w.cancels->load(), 1);
  // The task that was already paused is missing here: unlike PauseTask, PauseAllTasks sends
  // nothing for tasks it does not change.
  EXPECT_EQ(events_.FirstReached("paused"), (std::vector<std::string>{"z-q", "a-dl", "b-dl"}));
  EXPECT_TRUE(WaitStored("z-q", "paused"));
  EXPECT_TRUE(WaitStored("a-dl", "paused"));
  Peer().FinishWorker("a-dl", w.ticket);
}

TEST_F(TaskPauseTest, PauseAllWithNothingToPauseSavesAndEmitsNothing) {
  Add("c-done", TaskStatus::kCompleted);
  Add("e-paused", TaskStatus::kPaused);
  m_->PauseAllTasks();
  // A save it had asked for would be pending or written by now.
  Peer().WaitSaverIdle();
  // Neither an event nor a stored record may exist, since no task changed.
  EXPECT_TRUE(events_.FirstReached("paused").empty());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(TaskPauseTest, StopOperationsDoNothingOnceShutdownBegins) {
  Add("q", TaskStatus::kQueued);
  Add("gone", TaskStatus::kCompleted);  // its file never existed
  ASSERT_TRUE(m_->Shutdown());
  m_->PauseTask("q");
  m_->PauseAllTasks();
  EXPECT_EQ(StatusOfTask("q"), "queued");
  EXPECT_EQ(m_->DeleteTask("q", true).error().Message(), "应用正在退出或重置，无法删除任务");
  EXPECT_EQ(m_->ResetTask("q").error().Message(), "应用正在退出或重置，无法重置任务");
  // Zero although a completed task with a missing file is there, and also when it is named by id
  // below.
  EXPECT_EQ(m_->CleanDeletedTasks(), 0);
  EXPECT_EQ(m_->CleanDeletedTasksByIDs({"gone"}), 0);
  EXPECT_EQ(Peer().TaskCount(), 2u);
  EXPECT_TRUE(events_.Statuses("q").empty());
}

}  // namespace
}  // namespace qorv::manager
