/*
 * Drives a task manager through starting and resuming tasks, with a harness supplying the store,
 * storage, clock and download engine around it. A test opens the manager, creates tasks, calls
 * StartTask or ResumeStartupSeeding, then compares the returned error with the status kept in
 * memory, the statuses saved to the store and the calls that reached the engine. States that
 * creation does not give are made by closing the manager, rewriting the stored record and opening
 * again over the same store. Engine behaviour has to be set before the start under test, because
 * the engine is first built by a start.
 */
#include <chrono>
#include <functional>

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

// Ids in creation order: bt_01, bt_02, ...
void sequentialIDs(ManagerOptions& o) {
  // The count sits behind a shared pointer so that copies of the callback go on numbering together
  // instead of each starting again at 1.
  auto n = std::make_shared<int>(0);
  o.new_id = [n]() -> Result<std::string> {
    ++*n;
    // Padding keeps text order equal to creation order: 9 gives bt_09 and 10 gives bt_10. This
    // holds up to 99, since bt_100 would sort before bt_11.
    return std::string(*n < 10 ? "bt_0" : "bt_") + std::to_string(*n);
  };
}

void completeTorrents(FakeEngine& e) {
  e.SetTorrentSetup([](FakeTorrent& t, const Task&) { t.CompleteAll(); });
}

// With one slot, the first task runs and the rest wait. Each later pause must pass the slot to
// exactly one waiting task, in an order that depends on the records and not on when the starts
// were asked for.
TEST(ManagerStartTest, QueuesAtTheActiveLimitAndRefillsInCreationOrder) {
  ManagerHarness h;
  h.Open([](ManagerOptions& o) {
    o.max_active_tasks = 1;
    sequentialIDs(o);
  });
  Task running = h.CreateFresh(1);
  // Moving the clock between creations gives distinct created times at 0, 1 and 2 seconds. The
  // last two tasks share the 2 second mark, so only their ids can separate them.
  h.clock->Advance(1s);
  Task later = h.CreateFresh(2);
  h.clock->Advance(1s);
  Task last_a = h.CreateFresh(3);
  Task last_b = h.CreateFresh(4);  // same created time as last_a
  ASSERT_TRUE(h.M().StartTask(running.ID));
  ASSERT_TRUE(h.updates.WaitForStatus(running.ID, "downloading"));
  // Starts are requested in the reverse of the expected order, so a plain first-come queue would
  // fail the final comparison.
  for (const auto* t : {&last_b, &last_a, &later}) {
    ASSERT_TRUE(h.M().StartTask(t->ID));
    auto now = h.M().GetTask(t->ID);
    EXPECT_EQ(now->Status, "queued");
    EXPECT_EQ(now->ErrorCode, "");
  }
  EXPECT_EQ(h.store->SavedStatuses(later.ID).back(), "queued");
  EXPECT_EQ(h.Engine()->AddCalls(), 1);  // nothing added for the queued ones

  // Each pause frees the slot for the earliest created, then the smallest id.
  std::vector<std::string> started;
  std::string current = running.ID;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.M().PauseTask(nullptr, current));
    // The first task was add number 1, so the three rounds wait for adds 2, 3 and 4. Waiting means
    // the refill need not be finished when PauseTask returns.
    const int n = 2 + i;
    ASSERT_TRUE(h.Engine()->WaitAdded(n));
    current = h.Engine()->Added().back().ID;
    started.push_back(current);
    // The next round pauses this task, so it has to be running first. A paused task is no longer
    // queued and does not compete for the slot again.
    ASSERT_TRUE(h.updates.WaitForStatus(current, "downloading"));
  }
  EXPECT_EQ(started, (std::vector<std::string>{later.ID, last_a.ID, last_b.ID}));
}

// A second start must succeed as a no-op: no further save and no second add to the engine.
TEST(ManagerStartTest, StartingARunningTaskChangesNothing) {
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.M().StartTask(t.ID));
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "downloading"));
  // Wait until something sleeps on the harness clock before counting saves, so that a save still
  // under way from the first start is not blamed on the second.
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  const int saves = h.store->Saves();
  EXPECT_TRUE(h.M().StartTask(t.ID));
  EXPECT_EQ(h.store->Saves(), saves);
  EXPECT_EQ(h.Engine()->AddCalls(), 1);
}

// Each case stores a record in a given state, reopens the manager and starts the task. Refusals
// must come before any save or engine creation, while the passing cases must go on to a
// verification.
TEST(ManagerStartTest, RefusesWhatMayNotRun) {
  struct Case {
    const char* name;
    std::function<void(Task&)> change;
    std::string message;  // "" for a start that must pass
    // Says whether the selected files exist on disk when the manager reopens. The same completed
    // record is refused with its data present and started with its data gone.
    bool data_on_disk = true;
  };
  const Case cases[] = {
      {"deleting", [](Task& t) { t.Status = "deleting"; }, "状态 \"deleting\" 不允许启动"},
      {"delete_failed", [](Task& t) { t.Status = "delete_failed"; }, "状态 \"delete_failed\" 不允许启动"},
      {"complete, seeding off",
       [](Task& t) {
         t.SelectedCompleted = t.SelectedSize;
         t.Status = "completed";
       },
       "任务下载已完成，请先在任务属性中开启“完成后做种”"},
      {"complete, goal reached",
       [](Task& t) {
         // An upload equal to the selected size is a ratio of 1, which meets MaxRatio 1 exactly,
         // so reaching the limit already counts as having met the goal.
         t.SelectedCompleted = t.SelectedSize;
         t.Seed = {.Enabled = true, .MaxRatio = 1};
         t.Uploaded = t.SelectedSize;
       },
       "任务已达到做种停止条件，请先调整停止比例或停止时长"},
      {"complete but failed: verified again",
       [](Task& t) {
         // Seeding is off here too, yet the failed status lets the start through, where a
         // completed status with the same byte counts is refused.
         t.SelectedCompleted = t.SelectedSize;
         t.Status = "failed";
       },
       ""},
      // Its data deleted while the application was stopped: the record's
      // completion no longer holds, so the start verifies and refetches.
      {"complete, seeding off, data deleted: verified again",
       [](Task& t) {
         t.SelectedCompleted = t.SelectedSize;
         t.Status = "completed";
       },
       "", false},
      {"complete, goal reached, data deleted: verified again",
       [](Task& t) {
         t.SelectedCompleted = t.SelectedSize;
         t.Status = "paused";
         t.Seed = {.Enabled = true, .MaxRatio = 1};
         t.Uploaded = t.SelectedSize;
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.Open();
    Task t = h.CreateFresh();
    ASSERT_TRUE(h.CloseManager());
    testing::RewriteStored(h, t.ID, c.change);
    if (c.data_on_disk) testing::WriteSelectedData(t);
    h.Open();
    // Counted after reopening, because loading can repair records and save them. Only saves made
    // by the start should show up in the difference.
    const int saves = h.store->Saves();
    auto st = h.M().StartTask(t.ID);
    if (c.message.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      auto torrent = h.WaitTorrent(t.ID);
      ASSERT_TRUE(torrent);
      // A successful return does not prove that verification has begun, so the test waits for the
      // torrent's log to show it.
      EXPECT_TRUE(torrent->WaitFor([&] { return torrent->Log()->Contains("verify"); }));
      continue;
    }
    ExpectCoded(st.error(), kErrInvalidTransition, "start_bt_task", c.message, t.ID);
    EXPECT_EQ(h.store->Saves(), saves);
    // The engine is created on demand, so zero factory calls shows that the refusal came before an
    // engine was needed.
    EXPECT_EQ(h.FactoryCalls(), 0);
  }
  ManagerHarness h;
  h.Open();
  ExpectCoded(h.M().StartTask("bt_missing").error(), kErrTaskNotFound, "start_bt_task", "BT 任务不存在");
}

// These failures arise while the start is being prepared. The task must end failed both in memory
// and in the store, with the same code and message the caller got, and without an engine being
// created.
TEST(ManagerStartTest, StorageFailuresAreRecordedBeforeTheEngine) {
  struct Case {
    const char* name;
    // Runs after the task is created, because creation has a preflight of its own and an error set
    // earlier could stop the task from existing at all.
    std::function<void(ManagerHarness&, const Task&)> setup;
    std::string_view code;
    std::string_view operation;
  };
  const Case cases[] = {
      {"metainfo missing", [](ManagerHarness&, const Task& t) { ::unlink(t.MetainfoRef.c_str()); }, kErrPersistence,
       "read_task_metainfo"},
      {"storage plan",
       [](ManagerHarness& h, const Task&) {
         h.storage->SetPlanError(NewErrorText(kErrInvalidMetainfo, "validate_metainfo", "", "", "文件数不一致"));
       },
       kErrInvalidMetainfo, "validate_metainfo"},
      {"full disk",
       [](ManagerHarness& h, const Task&) {
         h.storage->SetPreflightError(NewErrorText(kErrStorage, "check_bt_disk_space", "", "", "磁盘空间不足"));
       },
       kErrStorage, "preflight_start_bt_task"},
      {"folder refused",
       [](ManagerHarness& h, const Task&) {
         h.storage->SetPreflightError(NewErrorText(kErrInvalidPath, "prepare_bt_save_root", "", "", "无法打开"));
       },
       kErrInvalidPath, "preflight_start_bt_task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.Open();
    Task t = h.CreateFresh();
    c.setup(h, t);
    auto st = h.M().StartTask(t.ID);
    // Only the outermost record is compared. A disk space error therefore keeps its storage code
    // but appears under preflight_start_bt_task, whereas the plan error keeps its own operation,
    // validate_metainfo.
    ExpectCoded(st.error(), c.code, c.operation);
    auto now = h.M().GetTask(t.ID);
    EXPECT_EQ(now->Status, "failed");
    EXPECT_EQ(now->ErrorCode, c.code);
    EXPECT_EQ(now->ErrorMessage, st.error().Message());
    EXPECT_EQ(h.store->Get(t.ID)->Status, "failed");
    EXPECT_EQ(h.FactoryCalls(), 0);
  }
}

TEST(ManagerStartTest, PreflightAsksForTheBytesStillMissing) {
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.CloseManager());
  // The task selects 60000 bytes. With 15000 recorded as done, the start should ask for room for
  // the remaining 45000.
  testing::RewriteStored(h, t.ID, [](Task& r) { r.SelectedCompleted = 15000; });
  h.Open();
  ASSERT_TRUE(h.M().StartTask(t.ID));
  auto calls = h.storage->Preflights();
  // One preflight belongs to the creation and one to the start, so reopening the manager must not
  // add another.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.back().bytes, 60000 - 15000);
  EXPECT_EQ(calls.back().save_root, t.SaveRoot);
}

// Covers engine creation and the add call, including answers that are only partly usable. Whatever
// the engine handed over has to be given back before the task is left failed.
TEST(ManagerStartTest, EngineFailuresFailTheTask) {
  struct Case {
    const char* name;
    std::function<void(ManagerHarness&)> setup;
    std::string message;
    bool released = false;  // a torrent came back and must be dropped
    std::function<void(ManagerOptions&)> options = nullptr;
  };
  const Case cases[] = {
      {"no factory", [](ManagerHarness&) {}, "download engine factory 未配置", false,
       [](ManagerOptions& o) { o.engine_factory = nullptr; }},
      {"factory error", [](ManagerHarness& h) { h.SetFactoryError(Error::New("bad listen address")); },
       "bad listen address"},
      {"factory gives nothing", [](ManagerHarness&) {}, "download engine factory 返回 nil", false,
       [](ManagerOptions& o) { o.engine_factory = [] { return Result<std::shared_ptr<DownloadEngine>>(nullptr); }; }},
      {"add error",
       [](ManagerHarness& h) {
         h.SetEngineSetup([](FakeEngine& e) { e.SetAddError(Error::New("duplicate torrent")); });
       },
       "duplicate torrent"},
      {"add error with a torrent",
       [](ManagerHarness& h) {
         // The error comes together with a torrent, so returning early on the error alone would
         // leave that torrent running.
         h.SetEngineSetup([](FakeEngine& e) { e.SetAddError(Error::New("storage open failed"), true, true); });
       },
       "storage open failed", true},
      {"no torrent", [](ManagerHarness& h) { h.SetEngineSetup([](FakeEngine& e) { e.SetAddNothing(true, true); }); },
       "download engine AddTask 返回 nil torrent handle"},
      {"no storage owner",
       [](ManagerHarness& h) { h.SetEngineSetup([](FakeEngine& e) { e.SetAddNothing(false, true); }); },
       "download engine AddTask 返回 nil storage owner", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.Open(c.options);
    Task t = h.CreateFresh();
    // The setup still takes effect after Open and CreateFresh, because neither of them builds the
    // engine.
    c.setup(h);
    auto st = h.M().StartTask(t.ID);
    ASSERT_FALSE(st);
    EXPECT_TRUE(HasErrorCode(st.error(), kErrEngine)) << st.error().Message();
    // The cause is searched for within the message, since the manager may put its own wording
    // around it.
    EXPECT_NE(st.error().Message().find(c.message), std::string::npos) << st.error().Message();
    auto now = h.M().GetTask(t.ID);
    EXPECT_EQ(now->Status, "failed");
    EXPECT_EQ(now->ErrorCode, "BT_ENGINE_ERROR");
    // This is the whole save history: paused from the creation, checking saved ahead of the engine
    // work, then failed.
    EXPECT_EQ(h.store->SavedStatuses(t.ID), (std::vector<std::string>{"paused", "checking", "failed"}));
    if (c.released) {
      auto torrent = h.Engine()->Torrent(t.ID);
      ASSERT_TRUE(torrent);
      EXPECT_TRUE(torrent->Dropped());
      // The case without a storage owner has nothing to close, so the close count is checked only
      // when a storage exists. It must then be exactly one.
      if (auto storage = h.Engine()->Storage(t.ID)) {
        EXPECT_EQ(storage->Closes(), 1);
      }
    }
  }
}

// When the store refuses the new status, the task in memory must stay paused, or the two would
// disagree.
TEST(ManagerStartTest, SaveFailuresLeaveTheTaskAsItWas) {
  struct Case {
    const char* status;  // the save refused
    std::string_view operation;
    int max_active;
  };
  // The limit picks which save is hit. With 5 slots the start goes straight to checking; with 1
  // slot, already taken by the busy task, it goes to queued.
  const Case cases[] = {{"checking", "persist_checking_bt_task", 5}, {"queued", "persist_queued_bt_task", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ManagerHarness h;
    h.Open([&](ManagerOptions& o) { o.max_active_tasks = c.max_active; });
    Task busy = h.CreateFresh(1);
    Task t = h.CreateFresh(2);
    if (c.max_active == 1) {
      ASSERT_TRUE(h.M().StartTask(busy.ID));
    }
    const std::string refused = c.status;
    // An empty Error lets a save pass, so only the status under test is refused and other saves
    // behave normally.
    h.store->SetSaveRule([refused](const Task& r) { return r.Status == refused ? Error::New("disk full") : Error(); });
    ExpectCoded(h.M().StartTask(t.ID).error(), kErrPersistence, c.operation, "", t.ID);
    EXPECT_EQ(h.M().GetTask(t.ID)->Status, "paused");
    h.store->SetSaveRule(nullptr);
  }
}

// Startup resume must take only complete tasks with seeding enabled, and only as many as the limit
// allows. The others keep their place in the queue or the state that loading gave them.
TEST(ManagerStartTest, ResumesCompleteSeedingTasksInIDOrder) {
  ManagerHarness h;
  h.Open(sequentialIDs);
  Task b = h.CreateFresh(1);  // bt_01
  Task a = h.CreateFresh(2);  // bt_02
  Task off = h.CreateFresh(3);
  Task partial = h.CreateFresh(4);
  ASSERT_TRUE(h.CloseManager());
  auto complete_queued = [](bool seed) {
    return [seed](Task& t) {
      t.Status = "queued";
      t.SelectedCompleted = t.SelectedSize;
      t.Seed.Enabled = seed;
    };
  };
  // The records are written with bt_02 before bt_01, so the order of writing cannot explain why
  // bt_01 is resumed first.
  testing::RewriteStored(h, a.ID, complete_queued(true));
  testing::RewriteStored(h, b.ID, complete_queued(true));
  testing::RewriteStored(h, off.ID, complete_queued(false));
  testing::RewriteStored(h, partial.ID, [](Task& t) {
    t.Status = "queued";
    t.SelectedCompleted = 10;
    t.Seed.Enabled = true;
  });
  h.SetEngineSetup(completeTorrents);
  h.Open([](ManagerOptions& o) { o.max_active_tasks = 1; });
  ASSERT_TRUE(h.M().ResumeStartupSeeding());
  ASSERT_EQ(h.Engine()->AddCalls(), 1);
  EXPECT_EQ(h.Engine()->Added()[0].ID, b.ID);
  EXPECT_EQ(h.M().GetTask(a.ID)->Status, "queued");
  EXPECT_EQ(h.store->SavedStatuses(a.ID).back(), "queued");
  EXPECT_EQ(h.M().GetTask(off.ID)->Status, "completed");  // repaired at load, never started
  EXPECT_EQ(h.M().GetTask(partial.ID)->Status, "paused");  // repaired at load, never started
  ASSERT_TRUE(h.CloseManager());

  ManagerHarness closed;
  closed.Open();
  // Closes the manager in place, so that the closed object can still be called on the next line.
  ASSERT_TRUE(closed.M().Close());
  ExpectCoded(closed.M().ResumeStartupSeeding().error(), kErrManagerClosed, "bt_manager", "BT 任务管理器已关闭");
}

// When the torrent reports that no initial verification is required and its data is complete, the
// start goes directly to seeding and does not return before that.
TEST(ManagerStartTest, DirectSeedingResumeSkipsVerification) {
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.CloseManager());
  testing::RewriteStored(h, t.ID, [](Task& r) {
    r.Status = "seeding";
    r.SelectedCompleted = r.SelectedSize;
    r.Seed.Enabled = true;
  });
  h.SetEngineSetup([](FakeEngine& e) {
    e.SetTorrentSetup([](FakeTorrent& torrent, const Task&) {
      torrent.CompleteAll();
      torrent.SetInitialVerificationRequired(false);
    });
  });
  h.Open();
  // Used below as an offset into the save history, so that only the statuses written by this
  // resume are compared.
  const int saves = h.store->Saves(t.ID);
  ASSERT_TRUE(h.M().ResumeStartupSeeding());
  // The start returned once the task seeds.
  EXPECT_EQ(h.M().GetTask(t.ID)->Status, "seeding");
  auto torrent = h.Engine()->Torrent(t.ID);
  EXPECT_EQ(torrent->SeedingCalls(), 1);
  const auto saved = h.store->SavedStatuses(t.ID);
  // Checking is still saved as a passing status even though no verification is needed.
  EXPECT_EQ(std::vector<std::string>(saved.begin() + saves, saved.end()),
            (std::vector<std::string>{"checking", "seeding"}));
  EXPECT_TRUE(h.updates.WaitForStatus(t.ID, "seeding"));
}

// The record says complete and verification is waived, but the torrent is never completed, so it
// cannot seed. The start must report this rather than fall back to downloading.
TEST(ManagerStartTest, DirectSeedingResumeThatCannotSeedFails) {
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.CloseManager());
  testing::RewriteStored(h, t.ID, [](Task& r) {
    r.Status = "seeding";
    r.SelectedCompleted = r.SelectedSize;
    r.Seed.Enabled = true;
  });
  // The engine trusts its resume state, but the data is not there.
  h.SetEngineSetup([](FakeEngine& e) {
    e.SetTorrentSetup([](FakeTorrent& torrent, const Task&) { torrent.SetInitialVerificationRequired(false); });
  });
  h.Open();
  auto st = h.M().StartTask(t.ID);
  ExpectCoded(st.error(), kErrEngine, "resume_bt_seeding", "可信完整缓存恢复后未进入做种状态", t.ID);
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "failed"));
  EXPECT_EQ(h.M().GetTask(t.ID)->ErrorCode, "BT_ENGINE_ERROR");
}

}  // namespace
}  // namespace qorv::torrent
