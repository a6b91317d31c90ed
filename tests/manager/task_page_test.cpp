// Listing pages and the running tasks: a page found by walking the
// creation order (or the running tasks alone) must hold exactly what
// paging the whole sorted list would, and a task that stops running must
// leave the running side (listings, the monitor's passes) at once.

#include "manager/download_manager.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "manager_test_peer.h"
#include "support/offline_settings.h"
#include "support/temp_dir.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
using downloader::TaskPtr;
using downloader::TaskStatus;

class TaskPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DownloadManagerOptions o;
    o.data_dir = dir_.path();
    o.clock = clock_;
    qorv::testing::KeepTrackerListsOffline(dir_.path());
    m_ = DownloadManager::Create(o);
    peer_ = std::make_unique<DownloadManagerTestPeer>(*m_);
  }
  void TearDown() override { (void)m_->Shutdown(); }

  TaskPtr Add(const std::string& id, TaskStatus status, int64_t created_second) {
    TaskPtr t = testing::MakeTask(id, status, 1000, 1);
    t->CreatedTime = WallTime(std::chrono::seconds(created_second));
    peer_->AddTask(t);
    return t;
  }
  static std::vector<std::string> ids(const std::vector<TaskPtr>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t->ID);
    return out;
  }
  // The page as cut from the whole list in creation order.
  std::vector<std::string> reference(std::span<const TaskStatus> statuses, int64_t offset, int64_t num) {
    std::vector<std::string> listed;
    for (const auto& t : m_->GetTasks()) {
      if (statuses.empty() || std::find(statuses.begin(), statuses.end(), t->Status) != statuses.end()) {
        listed.push_back(t->ID);
      }
    }
    const auto n = static_cast<int64_t>(listed.size());
    int64_t start = offset;
    if (start < 0) start = offset < -n ? 0 : n + offset;
    std::vector<std::string> out;
    for (int64_t i = start; i < n && (num < 0 || i < start + num); ++i) out.push_back(listed[i]);
    return out;
  }

  // The page as read in place.
  std::vector<std::string> visited(std::span<const TaskStatus> statuses, int64_t offset, int64_t num) {
    std::vector<std::string> out;
    m_->VisitTaskPage(statuses, offset, num, [&](const downloader::DownloadTask& t) {
      EXPECT_TRUE(statuses.empty() || std::find(statuses.begin(), statuses.end(), t.Status) != statuses.end());
      out.push_back(t.ID);
    });
    return out;
  }

  qorv::testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<DownloadManager> m_;
  std::unique_ptr<DownloadManagerTestPeer> peer_;
};

TEST_F(TaskPageTest, PagesHoldWhatPagingTheWholeSortedListGives) {
  // Creation times out of id order, two alike (the id decides), statuses
  // mixed.
  const TaskStatus kinds[] = {TaskStatus::kPaused, TaskStatus::kQueued, TaskStatus::kCompleted,
                              TaskStatus::kFailed, TaskStatus::kPaused};
  for (int i = 0; i < 15; ++i) Add("t" + std::to_string(100 + i), kinds[i % 5], (i * 7) % 11);

  const std::vector<TaskStatus> waiting{TaskStatus::kQueued, TaskStatus::kPaused};
  const std::vector<TaskStatus> stopped{TaskStatus::kCompleted, TaskStatus::kFailed};
  const std::vector<TaskStatus> all{};
  struct Page {
    int64_t offset, num;
  } pages[] = {{0, -1}, {0, 3},  {2, 2},    {8, 100},  {9, 1},  {100, 1},       {0, 0},
               {-1, 1}, {-3, 2}, {-3, 100}, {-100, 4}, {-9, 9}, {INT64_MIN, 2}, {-2, 0}};
  for (const auto* statuses : {&waiting, &stopped, &all}) {
    for (const auto& p : pages) {
      SCOPED_TRACE(::testing::Message() << "statuses " << statuses->size() << " offset " << p.offset << " num "
                                        << p.num);
      EXPECT_EQ(ids(m_->TaskPage(*statuses, p.offset, p.num)), reference(*statuses, p.offset, p.num));
      EXPECT_EQ(visited(*statuses, p.offset, p.num), reference(*statuses, p.offset, p.num));
    }
  }
  // The order alone, for merging with other kinds of task.
  std::vector<std::string> order;
  for (const auto& [created, id] : m_->TaskOrder(stopped)) order.push_back(id);
  EXPECT_EQ(order, reference(stopped, 0, -1));
}

TEST_F(TaskPageTest, StatusChangesAndRemovalsMoveTasksBetweenListings) {
  const std::vector<TaskStatus> waiting{TaskStatus::kQueued, TaskStatus::kPaused};
  const std::vector<TaskStatus> stopped{TaskStatus::kCompleted, TaskStatus::kFailed};
  std::vector<TaskPtr> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(Add("s" + std::to_string(i), TaskStatus::kPaused, i));
  using Ids = std::vector<std::string>;
  EXPECT_EQ(visited(waiting, -2, 2), (Ids{"s6", "s7"}));

  // The newest completes, the oldest fails, one in the middle is queued.
  tasks[7]->SetStatus(TaskStatus::kCompleted);
  tasks[0]->SetStatusAndError(TaskStatus::kFailed, "x");
  tasks[3]->SetStatus(TaskStatus::kQueued);
  EXPECT_EQ(visited(waiting, -2, 2), (Ids{"s5", "s6"}));
  EXPECT_EQ(visited(waiting, 0, 3), (Ids{"s1", "s2", "s3"}));
  EXPECT_EQ(visited(stopped, 0, -1), (Ids{"s0", "s7"}));
  EXPECT_EQ(ids(m_->TaskPage(stopped, -1, 1)), (Ids{"s7"}));

  // Removed tasks leave every listing; a task put back under the same id
  // (a reset) moves to its new place in the order.
  EXPECT_TRUE(peer_->RemoveTask("s2"));
  EXPECT_TRUE(peer_->RemoveTask("s7"));
  EXPECT_EQ(visited(waiting, 0, 3), (Ids{"s1", "s3", "s4"}));
  EXPECT_EQ(visited(stopped, 0, -1), (Ids{"s0"}));
  Add("s1", TaskStatus::kQueued, 100);
  EXPECT_EQ(visited(waiting, 0, -1), (Ids{"s3", "s4", "s5", "s6", "s1"}));
  EXPECT_EQ(visited(waiting, -1, 5), (Ids{"s1"}));
  for (const auto* statuses : {&waiting, &stopped}) {
    for (int64_t offset : {0, 1, -1, -3, -100}) {
      EXPECT_EQ(visited(*statuses, offset, 2), reference(*statuses, offset, 2));
    }
  }
}

TEST_F(TaskPageTest, RunningTasksAreThoseWithAWorkerAndLeaveWithIt) {
  const std::vector<TaskStatus> active{TaskStatus::kDownloading, TaskStatus::kProbing, TaskStatus::kMerging};
  const std::vector<TaskStatus> stopped{TaskStatus::kCompleted, TaskStatus::kFailed};
  TaskPtr a = Add("a", TaskStatus::kPaused, 2);
  TaskPtr b = Add("b", TaskStatus::kPaused, 1);
  Add("c", TaskStatus::kPaused, 3);
  EXPECT_TRUE(m_->TaskPage(active, 0, -1).empty());

  // Started the way a start does: the worker first, then the status.
  auto ticket_a = peer_->RegisterWorker("a", [] {});
  auto ticket_b = peer_->RegisterWorker("b", [] {});
  for (const auto& t : {a, b}) t->SetStatus(TaskStatus::kDownloading);
  EXPECT_EQ(ids(m_->TaskPage(active, 0, -1)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(m_->TaskPage(active, -1, 1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(visited(active, 0, -1), (std::vector<std::string>{"b", "a"}));

  // The monitor samples both; b then completes and its worker goes.
  peer_->CalculateSpeeds();
  clock_->Advance(1s);
  a->Downloaded.store(300);
  b->Downloaded.store(500);
  peer_->CalculateSpeeds();
  ASSERT_DOUBLE_EQ(b->Read([](const downloader::DownloadTask& t) { return t.Speed; }), 500);
  b->SetStatus(TaskStatus::kCompleted);
  peer_->FinishWorker("b", ticket_b);
  EXPECT_EQ(ids(m_->TaskPage(active, 0, -1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(m_->TaskPage(stopped, 0, -1)), (std::vector<std::string>{"b"}));

  // The next pass clears the speed of the task that left, not of the one
  // still running.
  clock_->Advance(1s);
  a->Downloaded.store(600);
  peer_->CalculateSpeeds();
  b->Read([](const downloader::DownloadTask& t) {
    EXPECT_EQ(t.Speed, 0);
    EXPECT_EQ(t.LastSpeedCheck, WallTime{});
  });
  EXPECT_GT(a->Read([](const downloader::DownloadTask& t) { return t.Speed; }), 0);
  peer_->FinishWorker("a", ticket_a);
}

}  // namespace
}  // namespace qorv::manager
