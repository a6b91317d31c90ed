// Changing a stored task: the download policy, pausing and rechecking.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "bt_manager_test_util.h"
#include "torrent/core/bt_manager.h"
#include "torrent/support/bt_manager_harness.h"

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;
using testing::ExpectCoded;
using testing::FakeEngine;
using testing::FakeTorrent;
using testing::ManagerHarness;

// Three files: 100 bytes held in full, a 10-byte pad, 50 skipped bytes.
Task policyTask(std::string status) {
  // The numbers are chosen to expose recounting. File b claims 70 bytes done of 50, so its share
  // has to be capped at 50, and the stored error shows which statuses clear it.
  Task t;
  t.ID = "bt_policy";
  t.Status = std::move(status);
  t.Files = {{.Index = 0, .RelativePath = "a", .Size = 100, .Completed = 100, .Priority = "normal"},
             {.Index = 1, .RelativePath = ".pad/10", .Size = 10, .Priority = "skip", .Padding = true},
             {.Index = 2, .RelativePath = "b", .Size = 50, .Completed = 70, .Priority = "skip"}};
  t.SelectedSize = 100;
  t.SelectedCompleted = 100;
  t.ErrorCode = "BT_STORAGE_ERROR";
  t.ErrorMessage = "earlier failure";
  return t;
}

// Calls the policy function directly on a task, with no manager or store, and checks the totals,
// status, error and time it leaves behind.
TEST(DownloadPolicyTest, RecomputesSizesAndCompleteness) {
  struct Case {
    const char* name;
    std::string status;
    std::vector<FileSelection> selections;
    std::string want_status;
    int64_t want_size, want_completed;
    bool keeps_error;
  };
  // Adding b to a completed task gives 100 + 50 = 150 selected and min(70, 50) + 100 = 150 done.
  // The expected 149 is one byte short, so the paused task does not count as complete. Dropping a
  // and taking b gives 50 and 49 in the same way. Queued and failed tasks with full data also end
  // one short, at 99, while a paused task with nothing newly selected keeps its 100.
  const Case cases[] = {
      {"completed, selection unchanged", "completed", {}, "completed", 100, 100, false},
      {"completed, a new file", "completed", {{2, "high"}}, "paused", 150, 149, false},
      {"completed, a file dropped", "completed", {{0, "skip"}, {2, "normal"}}, "paused", 50, 49, false},
      {"queued with complete data", "queued", {}, "queued", 100, 99, false},
      {"failed keeps its error", "failed", {}, "failed", 100, 99, true},
      {"paused, nothing new", "paused", {{0, "high"}}, "paused", 100, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = policyTask(c.status);
    // A speed other than zero makes the reset visible when a completed task falls back to paused.
    t.DownloadSpeed = 7;
    const WallTime at(std::chrono::seconds(1000));
    ASSERT_TRUE(applyTaskDownloadPolicy(t, c.selections, /*sequential=*/true, at));
    EXPECT_EQ(t.Status, c.want_status);
    EXPECT_EQ(t.SelectedSize, c.want_size);
    EXPECT_EQ(t.SelectedCompleted, c.want_completed);
    EXPECT_EQ(t.ErrorCode.empty(), !c.keeps_error);
    EXPECT_TRUE(t.Sequential);
    EXPECT_EQ(t.UpdatedTime, at);
    // The pad stays skipped in every case and its 10 bytes never enter the selected size.
    EXPECT_EQ(t.Files[1].Priority, "skip");
    if (c.want_status == "paused" && c.status == "completed") {
      EXPECT_EQ(t.DownloadSpeed, 0);
    }
  }
}

// Selections are refused for an unknown index, a repeated index, an unknown priority, a chosen
// pad, or a result with no real file left. In the last case b is already skipped, so skipping a
// leaves nothing.
TEST(DownloadPolicyTest, RefusesBadSelections) {
  struct Case {
    std::vector<FileSelection> selections;
    std::string message;
    std::string path;
  };
  const Case cases[] = {
      {{{7, "normal"}}, "文件索引 7 不存在", ""},
      {{{0, "high"}, {0, "skip"}}, "文件索引 0 重复", ""},
      {{{0, "urgent"}}, "未知文件优先级 \"urgent\"", "a"},
      {{{1, "normal"}}, "padding 文件 1 不能被选中", ".pad/10"},
      {{{0, "skip"}}, "至少需要选择一个非 padding 文件", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Built anew for each case, so a change made by one selection cannot influence the next.
    Task t = policyTask("paused");
    auto st = applyTaskDownloadPolicy(t, c.selections, false, WallTime{});
    ExpectCoded(st.error(), kErrInvalidTask, "update_bt_task", c.message, "bt_policy");
    // A path is given only when the error concerns one known file. An index that does not exist, a
    // repeated index and an empty selection carry none.
    EXPECT_EQ(CodedErrorOf(st.error())->path, c.path);
  }
}

// Updates the same task first at rest and then while it runs. Changed flags must reach the store,
// and a running torrent must also be handed the new policy.
TEST(ManagerUpdateTest, ReachesTheStoreAndARunningTorrent) {
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  // Without selections: no preflight, only the flags change.
  TaskResult plain = h.M().UpdateTask(UpdateTaskRequest{.ID = t.ID, .Sequential = true,
                                                        .Seed = SeedPolicy{.Enabled = true, .MaxRatio = 3}});
  ASSERT_FALSE(plain.error) << plain.error.Message();
  EXPECT_TRUE(plain.task->Sequential);
  EXPECT_EQ(plain.task->Seed.MaxRatio, 3);
  EXPECT_EQ(h.storage->Preflights().size(), 1u);  // the creation's only
  EXPECT_TRUE(h.store->Get(t.ID)->Sequential);

  ASSERT_TRUE(h.M().StartTask(t.ID));
  auto torrent = h.WaitTorrent(t.ID);
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "downloading"));
  // Both counts are taken after the start, which has a preflight of its own and may already have
  // given the torrent a policy.
  const int calls = torrent->PolicyCalls();
  const size_t preflights = h.storage->Preflights().size();
  // Skipping file 0 takes 40000 of the 60000 bytes away, leaving 20000. A preflight is expected
  // even though the selection shrinks, because the request names files.
  TaskResult r = h.M().UpdateTask(UpdateTaskRequest{.ID = t.ID, .Files = {{0, "skip"}}, .Sequential = false});
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.task->SelectedSize, 20000);
  ASSERT_EQ(h.storage->Preflights().size(), preflights + 1);
  EXPECT_EQ(torrent->PolicyCalls(), calls + 1);
  EXPECT_EQ(torrent->LastPriorities()[0], FilePriority::kSkip);
  EXPECT_FALSE(torrent->LastSequential());
}

// Each refused update must return an error without a task and leave the store and the remembered
// priorities as they were.
TEST(ManagerUpdateTest, RefusalsChangeNothing) {
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  Task seeding = h.CreateFresh(2);
  ASSERT_TRUE(h.CloseManager());
  testing::RewriteStored(h, seeding.ID, [](Task& r) {
    r.Status = "seeding";
    r.SelectedCompleted = r.SelectedSize;
    r.Seed.Enabled = true;
  });
  h.Open();
  // Taken after reopening, so that saves made while loading are not counted against the refused
  // updates.
  const int saves = h.store->Saves();
  struct Case {
    const char* name;
    UpdateTaskRequest req;
    // Runs just before its own case. The preflight error is not lifted afterwards, which is why
    // that case stands last.
    std::function<void()> cause;
    std::string_view code;
    std::string message;
  };
  const Case cases[] = {
      {"blank id", {.ID = " "}, nullptr, kErrInvalidTask, "任务 ID 不能为空"},
      {"unknown id", {.ID = "bt_none"}, nullptr, kErrTaskNotFound, "BT 任务不存在"},
      {"seeding", {.ID = seeding.ID}, nullptr, kErrInvalidTransition, "状态 \"seeding\" 不允许更新下载策略"},
      {"bad selection", {.ID = t.ID, .Files = {{9, "high"}}}, nullptr, kErrInvalidTask, "文件索引 9 不存在"},
      {"preflight",
       {.ID = t.ID, .Files = {{0, "high"}}},
       [&] { h.storage->SetPreflightError(NewErrorText(kErrStorage, "check_bt_disk_space", "", "", "磁盘空间不足")); },
       kErrStorage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cause) c.cause();
    TaskResult r = h.M().UpdateTask(c.req);
    EXPECT_FALSE(r.task);
    ExpectCoded(r.error, c.code, "", c.message);
  }
  EXPECT_EQ(h.store->Saves(), saves);
  // The preflight case asked for a valid change to high, so this shows that the new priority was
  // not kept once the preflight had failed.
  EXPECT_EQ(h.M().GetTask(t.ID)->Files[0].Priority, "normal");
}

// Pausing a task that has no running torrent: a seeding record becomes completed, while failed and
// paused records keep their status.
TEST(ManagerPauseTest, RestingTasksMoveByTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(Task&)> stored;
    std::string want;
  };
  const Case cases[] = {
      {"seeding", [](Task& r) {
         // Opening the manager does not resume seeding by itself, so this record says seeding with
         // nothing running behind it.
         r.Status = "seeding";
         r.SelectedCompleted = r.SelectedSize;
         r.Seed.Enabled = true;
       }, "completed"},
      {"failed", [](Task& r) {
         r.Status = "failed";
         r.ErrorCode = "BT_ENGINE_ERROR";
       }, "failed"},
      {"paused", [](Task&) {}, "paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.Open();
    Task t = h.CreateFresh();
    ASSERT_TRUE(h.CloseManager());
    testing::RewriteStored(h, t.ID, c.stored);
    h.Open();
    const int saves = h.store->Saves(t.ID);
    ASSERT_TRUE(h.M().PauseTask(nullptr, t.ID));
    EXPECT_EQ(h.M().GetTask(t.ID)->Status, c.want);
    EXPECT_EQ(h.store->Saves(t.ID), saves + 1);  // saved even when unchanged
    EXPECT_TRUE(h.updates.WaitForStatus(t.ID, c.want));
    // A pause must not wipe the reason for a failure, or the user would see a failed task with no
    // cause.
    if (c.want == "failed") {
      EXPECT_EQ(h.M().GetTask(t.ID)->ErrorCode, "BT_ENGINE_ERROR");
    }
  }
  ManagerHarness h;
  h.Open();
  ExpectCoded(h.M().PauseTask(nullptr, "bt_none").error(), kErrTaskNotFound, "pause_bt_task", "BT 任务不存在");
}

// Seeding time is added up when the torrent stops, and a seeder with all its data ends completed
// rather than paused.
TEST(ManagerPauseTest, ARunningSeederEndsCompletedWithItsSeedingTime) {
  ManagerHarness h;
  h.Open();
  h.SetEngineSetup([](FakeEngine& e) { e.SetTorrentSetup([](FakeTorrent& t, const Task&) { t.CompleteAll(); }); });
  Task t = h.CreateFresh(1, [](AddTaskRequest& r) { r.Seed = SeedPolicy{.Enabled = true}; });
  ASSERT_TRUE(h.M().StartTask(t.ID));
  // Seeding has to begin before the clock moves, or the 2.5 seconds would not count as seeding
  // time.
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "seeding"));
  h.clock->Advance(2500ms);
  ASSERT_TRUE(h.M().PauseTask(nullptr, t.ID));
  Task now = *h.M().GetTask(t.ID);
  EXPECT_EQ(now.Status, "completed");
  EXPECT_EQ(now.Seed.SeededSeconds, 3);  // rounded up
  EXPECT_EQ(now.SelectedCompleted, now.SelectedSize);
  EXPECT_EQ(now.UploadSpeed, 0);
  const auto saved = h.store->SavedStatuses(t.ID);
  // The last two saves show that stopping is stored before the torrent is taken down and that the
  // final status follows it.
  EXPECT_EQ(std::vector<std::string>(saved.end() - 2, saved.end()), (std::vector<std::string>{"stopping", "completed"}));
}

// A stop that outlives its limit leaves the task "stopping" with the
// time-out; the awaiter ends it once the torrent is gone.
TEST(ManagerPauseTest, AStopTimeOutLeavesStoppingForTheAwaiter) {
  ManagerHarness h;
  // With a single slot, the second task shows whether the slot is still held: it must stay queued
  // for as long as the first torrent has not gone.
  h.Open([](ManagerOptions& o) { o.max_active_tasks = 1; });
  Task t = h.CreateFresh(1);
  Task queued = h.CreateFresh(2);
  ASSERT_TRUE(h.M().StartTask(t.ID));
  auto torrent = h.WaitTorrent(t.ID);
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "downloading"));
  ASSERT_TRUE(h.M().StartTask(queued.ID));
  // Keeps the torrent's drop from finishing, so the 50 ms limit of the pause has to run out first.
  torrent->HoldDrop();
  auto st = h.M().PauseTask(Context::WithTimeout(Context::Background(), 50ms), t.ID);
  ExpectCoded(st.error(), kErrStopTimeout, "stop_runtime");
  Task now = *h.M().GetTask(t.ID);
  EXPECT_EQ(now.Status, "stopping");
  EXPECT_EQ(now.ErrorCode, "BT_STOP_TIMEOUT");
  EXPECT_EQ(h.M().GetTask(queued.ID)->Status, "queued");  // nothing scheduled
  torrent->ReleaseDrop();
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "paused"));
  // The time-out error belongs only to the unfinished stop, so a stop that ends properly clears
  // it.
  EXPECT_EQ(h.M().GetTask(t.ID)->ErrorCode, "");
  // The awaiter's end frees the slot.
  EXPECT_TRUE(h.updates.WaitForStatus(queued.ID, "downloading"));
}

// A sample caught by the pause is refused as stale; when the stop then
// times out, the awaiter ends the task paused, not failed by that refusal.
TEST(ManagerPauseTest, ASampleRefusedByATimedOutStopStillEndsPaused) {
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.M().StartTask(t.ID));
  auto torrent = h.WaitTorrent(t.ID);
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "downloading"));
  // The sampling loop must already be asleep on the clock, or the tick below could pass before
  // there is anything to wake.
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  std::mutex mu;
  std::condition_variable cv;
  bool in_sample = false, release = false;
  // Holds a sample inside the torrent's stats call until it is released. The flag then stays true,
  // so later samples pass straight through.
  torrent->SetStatsHook([&] {
    std::unique_lock l(mu);
    in_sample = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  // Waiting for the tick to settle would never end here, because the sample is about to block in
  // the hook.
  ASSERT_TRUE(h.Tick(/*settle=*/false));
  {
    std::unique_lock l(mu);
    // The pause may begin only once the sample is really in progress, otherwise there would be
    // nothing to become stale.
    ASSERT_TRUE(cv.wait_for(l, testing::kFakeWait, [&] { return in_sample; }));
  }
  torrent->HoldDrop();
  // PauseTask blocks until its limit runs out, so it needs its own thread while this one lets the
  // sample go.
  std::thread pause([&] {
    auto st = h.M().PauseTask(Context::WithTimeout(Context::Background(), 100ms), t.ID);
    EXPECT_TRUE(!st && HasErrorCode(st.error(), kErrStopTimeout));
  });
  // Stopping must be visible before the sample is released, so that its result arrives after the
  // status has moved on. This is an EXPECT because an early return would destroy a thread that has
  // not been joined and end the process.
  EXPECT_TRUE(h.updates.WaitForStatus(t.ID, "stopping"));
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  pause.join();
  torrent->ReleaseDrop();
  // Accepts either ending, so a wrong one fails the comparison below at once instead of running
  // into a time-out.
  ASSERT_TRUE(h.updates.WaitFor(t.ID, [](const Task& x) { return x.Status == "paused" || x.Status == "failed"; }));
  Task now = *h.M().GetTask(t.ID);
  EXPECT_EQ(now.Status, "paused");
  EXPECT_EQ(now.ErrorCode, "");
}

// The fresh task is paused but has no downloaded data, and the other is still downloading. Both
// get the same kind of refusal, which names the current status.
TEST(ManagerRecheckTest, RefusesWhatHasNothingToCheck) {
  ManagerHarness h;
  h.Open();
  Task fresh = h.CreateFresh(1);
  Task running = h.CreateFresh(2);
  ASSERT_TRUE(h.M().StartTask(running.ID));
  ASSERT_TRUE(h.updates.WaitForStatus(running.ID, "downloading"));
  for (const Task* t : {&fresh, &running}) {
    const std::string status = h.M().GetTask(t->ID)->Status;
    ExpectCoded(h.M().RecheckTask(nullptr, t->ID).error(), kErrInvalidTransition, "recheck_bt_task",
                "状态 \"" + status + "\" 或当前已下载进度不允许重新校验");
  }
  ExpectCoded(h.M().RecheckTask(nullptr, "bt_none").error(), kErrTaskNotFound, "recheck_bt_task");
}

// A seeding task whose goal is reached is paused, loses its checkpoint and
// runs a verification all the same.
TEST(ManagerRecheckTest, ASeederIsVerifiedAgainPastItsGoal) {
  // Rechecking works in two phases: the seeder is first paused, which saves completed, and then
  // started again with a forced verification.
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.CloseManager());
  testing::RewriteStored(h, t.ID, [](Task& r) {
    r.Status = "seeding";
    r.SelectedCompleted = r.SelectedSize;
    // 10 seconds seeded against a limit of 10 means the goal is met. An ordinary start would be
    // refused for that, but a recheck must not be.
    r.Seed = SeedPolicy{.Enabled = true, .MaxDuration = 10, .SeededSeconds = 10};
  });
  ASSERT_TRUE(WriteFileAtomic(t.MetainfoRef + ".resume", "checkpoint"));
  h.SetEngineSetup([](FakeEngine& e) {
    e.SetTorrentSetup([](FakeTorrent& torrent, const Task&) {
      torrent.CompleteAll();
      torrent.SetVerify(4);
      // Holding the verification keeps the task in checking long enough for the test to see it.
      torrent.HoldVerify();
    });
  });
  h.Open();
  ASSERT_TRUE(h.M().RecheckTask(nullptr, t.ID));
  // The checkpoint must be gone, since an engine that found it could accept the old state and skip
  // the verification.
  EXPECT_NE(::access((t.MetainfoRef + ".resume").c_str(), F_OK), 0);
  auto torrent = h.WaitTorrent(t.ID);
  ASSERT_TRUE(torrent);
  ASSERT_TRUE(torrent->WaitFor([&] { return torrent->Verifying(); }));
  EXPECT_EQ(h.M().GetTask(t.ID)->Status, "checking");
  const auto saved = h.store->SavedStatuses(t.ID);
  EXPECT_NE(std::find(saved.begin(), saved.end(), "completed"), saved.end());  // the pause of the first phase
  // Let the verification finish before the harness is torn down, so that closing does not meet a
  // torrent that is still held.
  torrent->ReleaseVerify();
}

}  // namespace
}  // namespace qorv::torrent
