// Engine reconfiguration, live rate limits and the active limit; shutdown.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// One downloading and one seeding task on the first engine.
struct TwoRunning {
  // Returns only when both tasks have settled in their running status, so a test can act on them
  // at once. The checks are EXPECT because ASSERT cannot be used in a constructor.
  explicit TwoRunning(const std::function<void(ManagerOptions&)>& options = nullptr) {
    h.Open(options);
    down = h.CreateFresh(1);
    seed = h.CreateFresh(2, [](AddTaskRequest& r) { r.Seed = SeedPolicy{.Enabled = true}; });
    // The setup runs later, when the engine is made, so the lambdas carry their own copy of the id
    // and hold no reference to this object.
    const std::string seed_id = seed.ID;
    h.SetEngineSetup([seed_id](FakeEngine& e) {
      e.SetTorrentSetup([seed_id](FakeTorrent& t, const Task& task) {
        if (task.ID == seed_id) t.CompleteAll();
      });
    });
    EXPECT_TRUE(h.M().StartTask(down.ID));
    EXPECT_TRUE(h.M().StartTask(seed.ID));
    EXPECT_TRUE(h.updates.WaitForStatus(down.ID, "downloading"));
    EXPECT_TRUE(h.updates.WaitForStatus(seed.ID, "seeding"));
  }
  std::string Status(const Task& t) { return h.M().GetTask(t.ID)->Status; }

  ManagerHarness h;
  Task down, seed;
};

// Follows one reconfiguration through its order: stop the running tasks, close the engine, call
// apply, then restart on a new engine if asked to. The old engine is gone by the time apply runs,
// so a failing apply still has to bring the tasks back.
TEST(ManagerReconfigureTest, StopsCommitsAndRestarts) {
  struct Case {
    const char* name;
    bool resume;
    bool apply_fails;
    std::string down_after, seed_after;
    // Includes the engine made by the constructor. It stays at 1 when nothing is restarted,
    // because a new engine is made only once a task needs it.
    int factory_calls;  // engines made in all
    int limit_after;    // observed through how many may run
  };
  // When apply fails the requested limit of 1 is dropped and the earlier one of 5 holds, so both
  // tasks get back to "checking" instead of one being queued.
  const Case cases[] = {
      {"resume active", true, false, "checking", "checking", 2, 1},
      {"stay at rest", false, false, "paused", "completed", 1, 1},
      {"apply fails", false, true, "checking", "checking", 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoRunning r;
    // Keeps the first engine at hand, both to count its closes inside apply and to tell later
    // whether another has replaced it.
    auto first = r.h.Engine();
    std::atomic<bool> engine_closed_before_apply{false};
    EngineReconfigureOptions opts{.max_active_tasks = 1, .resume_active = c.resume, .apply = [&]() -> Status {
                                    engine_closed_before_apply = first->Closes() == 1;
                                    if (c.apply_fails) return Fail(Error::New("settings not written"));
                                    return Ok();
                                  }};
    // Restarted tasks stop in verification, so their statuses hold still.
    r.h.SetEngineSetup([](FakeEngine& e) {
      // Replaces the constructor's setup. It has to happen before the call below, because the
      // second engine is made inside ReconfigureEngine.
      e.SetTorrentSetup([](FakeTorrent& t, const Task&) {
        t.CompleteAll();
        t.SetVerify(2);
        t.HoldVerify();
      });
    });
    auto st = r.h.M().ReconfigureEngine(nullptr, opts);
    // A failed apply is reported to the caller even though the tasks were restarted.
    EXPECT_EQ(static_cast<bool>(st), !c.apply_fails) << (st ? "" : st.error().Message());
    EXPECT_TRUE(engine_closed_before_apply);
    EXPECT_EQ(r.h.FactoryCalls(), c.factory_calls);
    // Only the first case gets here. The failed apply also expects "checking", but under a limit
    // of 5, and goes to the other branch.
    if (c.down_after == "checking" && c.limit_after == 1) {
      // The new limit of one: the first restart in id order runs, the
      // other queues.
      const bool down_first = r.down.ID < r.seed.ID;
      EXPECT_EQ(r.Status(r.down), down_first ? "checking" : "queued");
      EXPECT_EQ(r.Status(r.seed), down_first ? "queued" : "checking");
    } else {
      EXPECT_EQ(r.Status(r.down), c.down_after);
      EXPECT_EQ(r.Status(r.seed), c.seed_after);
    }
    // Lets the held verifications go on. When the tasks stay at rest there is no second engine and
    // nothing is held; a queued task has no torrent, hence the inner check.
    if (auto e = r.h.Engine(); e != first) {
      for (const auto& id : {r.down.ID, r.seed.ID}) {
        if (auto t = e->Torrent(id)) t->ReleaseVerify();
      }
    }
  }
}

TEST(ManagerReconfigureTest, AStopTimeOutAbortsBeforeTheEngineCloses) {
  // Each stop has a limit of its own.
  TwoRunning r([](ManagerOptions& o) { o.stop_timeout = 50ms; });
  // Only the downloading task hangs. The seeding one can stop within its own 50 ms, which its
  // "completed" status below confirms.
  r.h.Engine()->Torrent(r.down.ID)->HoldDrop();
  bool applied = false;
  auto st = r.h.M().ReconfigureEngine(nullptr, EngineReconfigureOptions{.apply = [&]() -> Status {
                                        applied = true;
                                        return Ok();
                                      }});
  EXPECT_TRUE(HasErrorCode(st.error(), kErrStopTimeout)) << st.error().Message();
  EXPECT_FALSE(applied);
  EXPECT_EQ(r.h.Engine()->Closes(), 0);
  Task slow = *r.h.M().GetTask(r.down.ID);
  // The late task keeps "stopping" with the time-out's code, as its stop is still under way. It
  // reaches "paused" only after the drop is released.
  EXPECT_EQ(slow.Status, "stopping");
  EXPECT_EQ(slow.ErrorCode, "BT_STOP_TIMEOUT");
  EXPECT_EQ(r.Status(r.seed), "completed");  // at rest, not restarted
  r.h.Engine()->Torrent(r.down.ID)->ReleaseDrop();
  EXPECT_TRUE(r.h.updates.WaitForStatus(r.down.ID, "paused"));

  // Empty options carry no apply function, and the call is refused for that.
  ExpectCoded(r.h.M().ReconfigureEngine(nullptr, {}).error(), kErrEngine, "reconfigure_download_engine",
              "配置提交函数不能为空");
}

TEST(ManagerLimitsTest, RateLimitsReachTheLiveEngineOnly) {
  ManagerHarness h;
  h.Open();
  EXPECT_TRUE(h.M().UpdateRateLimits(100, 200));  // no engine yet
  // Negative limits are refused even while there is no engine to pass them to.
  ExpectCoded(h.M().UpdateRateLimits(-1, 0).error(), kErrEngine, "update_download_rate_limits",
              "BT 下载和上传限速不能为负数");
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.M().StartTask(t.ID));
  ASSERT_TRUE(h.M().UpdateRateLimits(1000, 0));
  // A single entry: the 100 and 200 given before the engine existed were not sent to it afterwards
  // as a live change.
  EXPECT_EQ(h.Engine()->RateLimits(), (std::vector<std::pair<int64_t, int64_t>>{{1000, 0}}));
  h.Engine()->SetRateLimitsSupported(false);
  ExpectCoded(h.M().UpdateRateLimits(1, 1).error(), kErrEngine, "update_download_rate_limits",
              "download engine 不支持热更新限速");
}

TEST(ManagerLimitsTest, ActiveLimitDefaultsAndStopsAtClose) {
  ManagerHarness h;
  h.Open([](ManagerOptions& o) { o.max_active_tasks = 1; });
  Task a = h.CreateFresh(1);
  std::vector<Task> rest;
  for (uint32_t i = 2; i <= 6; ++i) rest.push_back(h.CreateFresh(i));
  ASSERT_TRUE(h.M().StartTask(a.ID));
  // Starting beyond the limit is no error; with a limit of one these five wait as "queued".
  for (const auto& t : rest) ASSERT_TRUE(h.M().StartTask(t.ID));
  h.M().SetMaxActiveTasks(0, /*schedule=*/true);  // 0 means 5
  // Raising the limit with scheduling on starts queued tasks without a further command. The test
  // waits for the engine to have been given five torrents before it counts.
  ASSERT_TRUE(h.Engine()->WaitAdded(5));
  int queued = 0;
  for (const auto& t : h.M().Tasks()) queued += t.Status == "queued";
  // Six tasks were started and five may run, so one is left over.
  EXPECT_EQ(queued, 1);
  ASSERT_TRUE(h.M().Close());
  h.M().SetMaxActiveTasks(10, /*schedule=*/true);  // closed: nothing
  // The task still queued at the close must not be started by the higher limit, so the count of
  // added torrents stays at five.
  EXPECT_EQ(h.Engine()->AddCalls(), 5);
}

TEST(ManagerCloseTest, SavesRunningTasksForTheNextStart) {
  TwoRunning r;
  Task queued = r.h.CreateFresh(3);
  // The fake clock moves only here, which makes the seeded time exactly 4 seconds.
  r.h.clock->Advance(4s);
  auto engine = r.h.Engine();
  ASSERT_TRUE(r.h.M().Close());
  Task down = *r.h.store->Get(r.down.ID);
  EXPECT_EQ(down.Status, "paused");
  EXPECT_EQ(down.ErrorCode, "BT_INTERRUPTED");
  EXPECT_EQ(down.ErrorMessage, "应用退出时 BT 任务已安全暂停");
  Task seed = *r.h.store->Get(r.seed.ID);
  // Unlike the download, a seeding task keeps its status across the close. Its open interval is
  // added to SeededSeconds and StartedAt is cleared, so time spent closed does not count as
  // seeding.
  EXPECT_EQ(seed.Status, "seeding");
  EXPECT_EQ(seed.SelectedCompleted, seed.SelectedSize);
  EXPECT_EQ(seed.Seed.SeededSeconds, 4);
  EXPECT_FALSE(seed.Seed.StartedAt);
  EXPECT_EQ(r.h.store->SavedStatuses(queued.ID), std::vector<std::string>{"paused"});  // untouched
  EXPECT_EQ(engine->Closes(), 1);
  // Every notification was delivered before Close returned.
  EXPECT_EQ(r.h.updates.Last(r.down.ID)->Status, "paused");
  EXPECT_EQ(r.h.updates.Last(r.seed.ID)->Status, "seeding");
  ExpectCoded(r.h.M().StartTask(r.down.ID).error(), kErrManagerClosed, "bt_manager", "BT 任务管理器已关闭");
}

TEST(ManagerCloseTest, EveryCallGivesTheFirstOutcome) {
  ManagerHarness h;
  h.SetEngineSetup([](FakeEngine& e) { e.SetCloseError(Error::New("session hung")); });
  h.Open();
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.M().StartTask(t.ID));
  auto first = h.M().Close();
  ExpectCoded(first.error(), kErrEngine, "close_download_engine");
  // Counted after the first Close: the second must hand back the kept outcome without saving any
  // record or closing the engine again.
  const int saves = h.store->Saves();
  auto second = h.M().Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), first.error().Message());
  EXPECT_EQ(h.store->Saves(), saves);
  EXPECT_EQ(h.Engine()->Closes(), 1);
}

// A deletion whose stop timed out left the execution registered: Close
// stops it and leaves the record to the next start's recovery.
TEST(ManagerCloseTest, LeavesDeleteFailedRecordsAlone) {
  ManagerHarness h;
  h.Open([](ManagerOptions& o) { o.stop_timeout = 50ms; });
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.M().StartTask(t.ID));
  auto torrent = h.WaitTorrent(t.ID);
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "downloading"));
  torrent->HoldDrop();
  ASSERT_FALSE(h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = t.ID}));
  torrent->ReleaseDrop();
  // The drop is free again by now, so Close can finish the stop that the deletion gave up on and
  // reports success.
  EXPECT_TRUE(h.M().Close());
  EXPECT_TRUE(torrent->Dropped());
  // An ordinary close would save a download as "paused". Here that would lose the intent that the
  // recovery looks for.
  EXPECT_EQ(h.store->Get(t.ID)->Status, "delete_failed");
  EXPECT_EQ(h.store->Get(t.ID)->PendingAction, "delete");
}

}  // namespace
}  // namespace qorv::torrent
