// The execution pipeline against the fake engine, with the fake clock
// driving the sampling ticker (1 s samples, a progress save at most every
// 5 s).

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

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


// One task run against the fakes.
struct TaskRun {
  // Creates a task and starts it; `setup` scripts its torrent before the
  // engine hands it out.
  void Start(std::function<void(FakeTorrent&)> setup = nullptr,
             std::function<void(AddTaskRequest&)> request = nullptr) {
    // Opens the manager on the first start only. A test that must change the harness beforehand
    // opens it itself and sets opened_, as RunnerFailuresFailTheTask does.
    if (!opened_) h.Open();
    opened_ = true;
    // Installed before StartTask, so the torrent carries its script when the runner first sees it.
    // The lambdas hold setup by value because they are kept after this call returns.
    h.SetEngineSetup([setup](FakeEngine& e) {
      e.SetTorrentSetup([setup](FakeTorrent& t, const Task&) {
        if (setup) setup(t);
      });
    });
    task = h.CreateFresh(1, request);
    ASSERT_TRUE(h.M().StartTask(task.ID));
    // starts_ counts the runs of this task, so the wait is for this run's torrent and not for one
    // left from an earlier run.
    torrent = h.WaitTorrent(task.ID, ++starts_);
    ASSERT_TRUE(torrent);
  }
  // Reopens the manager over the stored records with a rewritten task, then
  // starts it.
  void RestartWith(const std::function<void(Task&)>& change, std::function<void(FakeTorrent&)> setup) {
    // The run is paused and the manager closed before the record is edited, so no live runner or
    // manager works on the old values. The next Open then starts from the changed record.
    ASSERT_TRUE(h.M().PauseTask(nullptr, task.ID));
    ASSERT_TRUE(h.CloseManager());
    auto stored = h.store->Get(task.ID);
    change(*stored);
    ASSERT_TRUE(h.store->SaveBTTask(*stored));
    h.Open();
    h.SetEngineSetup([setup](FakeEngine& e) {
      e.SetTorrentSetup([setup](FakeTorrent& t, const Task&) { setup(t); });
    });
    ASSERT_TRUE(h.M().StartTask(task.ID));
    torrent = h.WaitTorrent(task.ID, ++starts_);
    ASSERT_TRUE(torrent);
    // The old run is gone: a sleeper is the new runner in its loop.
    ASSERT_TRUE(h.clock->WaitForSleepers(1));
  }
  // Dereferences the lookup without a check, so it is meant for a task that exists. Each call
  // fetches again; keep the result in a local when several fields must come from the same moment.
  Task Now() { return *h.M().GetTask(task.ID); }
  bool WaitStatus(const std::string& status) { return h.updates.WaitForStatus(task.ID, status); }

  ManagerHarness h;
  bool opened_ = false;
  int starts_ = 0;
  Task task;
  // The torrent of the latest run. RestartWith replaces it, so stats and progress for the new run
  // are set after it returns.
  std::shared_ptr<FakeTorrent> torrent;
};

// Inheriting TaskRun gives each test its own harness and store. The table tests use plain TEST and
// build one TaskRun per case for the same reason.
class PipelineTest : public ::testing::Test, public TaskRun {};

TEST_F(PipelineTest, VerificationProgressIsCoalescedAndNeverSaved) {
  Start([](FakeTorrent& t) { t.SetVerify(1000); });
  ASSERT_TRUE(WaitStatus("downloading"));
  // Every checking notification carries a new whole percent.
  int checking_updates = 0;
  // Starts below zero so that a first notification of 0 percent also counts as an increase.
  int last_percent = -1;
  auto history = h.updates.History(task.ID);
  for (const auto& t : history) {
    if (t.Status != "checking") continue;
    ++checking_updates;
    EXPECT_GT(t.CheckingProgress, last_percent);
    last_percent = t.CheckingProgress;
  }
  EXPECT_EQ(last_percent, 100);
  // 1000 pieces map to at most 101 whole percents, 0 to 100, so about ten pieces share one
  // notification.
  EXPECT_LE(checking_updates, 101);
  EXPECT_LT(torrent->PolicyCalls(), 110);  // re-applied per percent, not per piece
  // Only the status changes reach the store. A saved percent would show up here as a repeated
  // "checking".
  EXPECT_EQ(h.store->SavedStatuses(task.ID), (std::vector<std::string>{"paused", "checking", "downloading"}));
  // The percent belongs to the checking phase and is cleared when that phase ends.
  EXPECT_EQ(Now().CheckingProgress, 0);
}

TEST_F(PipelineTest, NoPiecesCountsAsFullyChecked) {
  Start([](FakeTorrent& t) {
    // With no pieces there is no total to divide by, and the result has to be 100. Holding the
    // verification keeps the task in "checking", so the 100 can be seen before the switch to
    // "downloading" clears it.
    t.SetVerify(0);
    t.HoldVerify();
  });
  ASSERT_TRUE(h.updates.WaitFor(task.ID, [](const Task& t) { return t.CheckingProgress == 100; }));
  EXPECT_EQ(Now().Status, "checking");
  torrent->ReleaseVerify();
  ASSERT_TRUE(WaitStatus("downloading"));
}

TEST_F(PipelineTest, SavesAtOnceThenEveryFiveSeconds) {
  Start();
  ASSERT_TRUE(WaitStatus("downloading"));
  // A sleeper means that the runner has finished its first round and waits on the fake clock.
  // Counting saves earlier could miss the one made by the switch.
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  const int after_switch = h.store->Saves(task.ID);
  // Seconds 1 to 4 fall inside the save interval and leave the count alone; the tick after the
  // loop is the fifth and adds exactly one save.
  for (int second = 1; second <= 4; ++second) {
    ASSERT_TRUE(h.Tick());
    EXPECT_EQ(h.store->Saves(task.ID), after_switch) << "second " << second;
  }
  ASSERT_TRUE(h.Tick());
  EXPECT_EQ(h.store->Saves(task.ID), after_switch + 1);
  EXPECT_EQ(h.store->Get(task.ID)->UpdatedTime, h.clock->Now());
}

TEST_F(PipelineTest, SpeedsAndTimesComeFromTheManagersClock) {
  // These counters become the baseline of the run, so the 700 bytes already written are not
  // credited as uploaded.
  Start([](FakeTorrent& t) { t.SetStats({.BytesReadData = 5000, .BytesWrittenData = 700}); });
  ASSERT_TRUE(WaitStatus("downloading"));
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  // The first samples of a run see no time pass: no speed, nothing uploaded.
  EXPECT_EQ(Now().DownloadSpeed, 0);
  EXPECT_EQ(Now().Uploaded, 0);
  // One second passes: 7000 - 5000 = 2000 bytes read and 1700 - 700 = 1000 written, which gives
  // both speeds and the uploaded total. The negative seeder count has to come out as 0.
  torrent->SetStats({.BytesReadData = 7000, .BytesWrittenData = 1700, .ActivePeers = 4, .ConnectedSeeders = -2});
  ASSERT_TRUE(h.Tick());
  Task t = Now();
  EXPECT_EQ(t.DownloadSpeed, 2000);
  EXPECT_EQ(t.UploadSpeed, 1000);
  EXPECT_EQ(t.Uploaded, 1000);
  EXPECT_EQ(t.PeerCount, 4);
  EXPECT_EQ(t.SeedCount, 0);
  EXPECT_EQ(t.UpdatedTime, h.clock->Now());
}

TEST_F(PipelineTest, UploadedSaturates) {
  Start();
  ASSERT_TRUE(WaitStatus("downloading"));
  // Only 10 bytes of room are left below the maximum, so adding the 100 written bytes would
  // overflow. The total has to stop at the maximum instead of turning negative.
  RestartWith([](Task& t) { t.Uploaded = std::numeric_limits<int64_t>::max() - 10; }, [](FakeTorrent&) {});
  ASSERT_EQ(Now().Status, "downloading");
  torrent->SetStats({.BytesReadData = 0, .BytesWrittenData = 100});
  ASSERT_TRUE(h.Tick());
  EXPECT_EQ(Now().Uploaded, std::numeric_limits<int64_t>::max());
}

TEST_F(PipelineTest, HeldBytesCompleteOnlyOnceVerified) {
  Start();
  ASSERT_TRUE(WaitStatus("downloading"));
  // The second real file: the hybrid's pad after the first comes between.
  int second = -1;
  // Counts real files only: the && skips the increment for padding. In the order real, pad, real
  // the match falls on the third entry, whose Index is what SetFileProgress needs.
  int real = 0;
  for (const File& f : Now().Files) {
    if (!f.Padding && real++ == 1) second = f.Index;
  }
  ASSERT_GT(second, 0);
  // The last two numbers are the bytes held and the bytes verified. Verified bytes count: 40000 +
  // 19999 = 59999, one short of the content, so the task stays "downloading" although all 60000
  // bytes are held.
  torrent->SetFileProgress(0, 40000, 40000);
  torrent->SetFileProgress(second, 20000, 19999);  // held, one piece not yet verified
  ASSERT_TRUE(h.Tick());
  Task t = Now();
  EXPECT_EQ(t.Status, "downloading");
  EXPECT_EQ(t.SelectedCompleted, testing::kDefaultContentBytes - 1);
  torrent->CompleteAll();
  // This tick ends the run, so the test waits for the status and not for the loop to settle.
  ASSERT_TRUE(h.Tick(/*settle=*/false));
  ASSERT_TRUE(WaitStatus("completed"));
  t = Now();
  EXPECT_EQ(t.SelectedCompleted, testing::kDefaultContentBytes);
  // Saved at once when complete, then the terminal state.
  auto saved = h.store->SavedStatuses(task.ID);
  // Needed before the index below, since size() - 2 would wrap around for a shorter history.
  ASSERT_GE(saved.size(), 2u);
  EXPECT_EQ(saved[saved.size() - 2], "downloading");
  EXPECT_EQ(saved.back(), "completed");
  EXPECT_EQ(h.store->Get(task.ID)->SelectedCompleted, testing::kDefaultContentBytes);
  // The request enabled no seeding, so completion must not pass through it.
  EXPECT_EQ(torrent->SeedingCalls(), 0);
}

TEST_F(PipelineTest, SeedingStartsWhenCompleteAndTellsTheTrackers) {
  Start(nullptr, [](AddTaskRequest& r) { r.Seed = SeedPolicy{.Enabled = true}; });
  ASSERT_TRUE(WaitStatus("downloading"));
  ASSERT_TRUE(h.clock->WaitForSleepers(1));  // past the first sample
  torrent->CompleteAll();
  // Taken before the tick, so the difference is what that one sample saved.
  const int saves = h.store->Saves(task.ID);
  ASSERT_TRUE(h.Tick());
  Task t = Now();
  EXPECT_EQ(t.Status, "seeding");
  // Stops the test before the dereference below if no start time was set.
  ASSERT_TRUE(t.Seed.StartedAt);
  EXPECT_EQ(*t.Seed.StartedAt, h.clock->Now());
  EXPECT_EQ(h.store->Saves(task.ID), saves + 1);  // the status change is saved at once
  EXPECT_EQ(torrent->SeedingCalls(), 1);
  // Seeding no longer recomputes progress; without goals it goes on.
  torrent->SetFileProgress(0, 0, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.Tick());
  EXPECT_EQ(Now().Status, "seeding");
  EXPECT_EQ(Now().SelectedCompleted, testing::kDefaultContentBytes);
  // Still 1 after three more samples: the call belongs to the switch into seeding and is not
  // repeated by each seeding sample.
  EXPECT_EQ(torrent->SeedingCalls(), 1);
}

// Each case restarts a stored task with a seed policy over complete data, runs ticks_short samples
// that must stay "seeding", then one more that must complete it. A goal that fires one tick early
// or late fails the case.
TEST(PipelineGoalTest, SeedingGoalsAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::function<void(Task&)> policy;
    int ticks_short;  // seeding ticks that must not reach the goal
    std::function<void(FakeTorrent&, int tick)> per_tick;
    // Includes the seconds carried in the stored record: 0 + 3 = 3 for the ratio case and 50 + 10
    // = 60 for the duration case.
    int64_t want_seeded_seconds;
  };
  const Case cases[] = {
      {"ratio reached exactly",
       [](Task& t) { t.Seed = {.Enabled = true, .MaxRatio = 1}; }, 2,
       [](FakeTorrent& tor, int tick) {
         // 59999 bytes sent after two ticks, 60000 after the third.
         const int64_t sent[] = {30000, 59999, 60000};
         // tick counts from 0 and the final call passes ticks_short, so this array needs
         // ticks_short + 1 entries. With 60000 content bytes and MaxRatio 1, 59999 sent is still
         // short and 60000 meets the goal.
         tor.SetStats({.BytesReadData = 0, .BytesWrittenData = sent[tick]});
       },
       3},
      {"duration with carried seconds",
       [](Task& t) {
         // Nine ticks bring the carried 50 seconds to 59 and the tenth to 60. MaxRatio 0 means no
         // ratio goal; taken as a goal, it would be met at once with nothing sent.
         t.Seed = {.Enabled = true, .MaxRatio = 0, .MaxDuration = 60};
         t.Seed.SeededSeconds = 50;
       },
       9, [](FakeTorrent&, int) {}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRun r;
    r.Start();
    ASSERT_TRUE(r.WaitStatus("downloading"));
    // The data is complete from the start, so the new run goes to "seeding" and the ticks counted
    // below are all seeding ticks.
    r.RestartWith(c.policy, [](FakeTorrent& t) { t.CompleteAll(); });
    // Checked without waiting, because RestartWith returned only once the new runner slept in its
    // loop.
    ASSERT_EQ(r.Now().Status, "seeding");
    for (int i = 0; i < c.ticks_short; ++i) {
      c.per_tick(*r.torrent, i);
      ASSERT_TRUE(r.h.Tick());
      EXPECT_EQ(r.Now().Status, "seeding") << "tick " << i + 1;
    }
    c.per_tick(*r.torrent, c.ticks_short);
    ASSERT_TRUE(r.h.Tick(/*settle=*/false));
    ASSERT_TRUE(r.WaitStatus("completed"));
    Task t = r.Now();
    EXPECT_EQ(t.Seed.SeededSeconds, c.want_seeded_seconds);
    // The start time is cleared when seeding ends, while the accumulated seconds stay in
    // SeededSeconds.
    EXPECT_FALSE(t.Seed.StartedAt);
    EXPECT_EQ(r.h.store->Get(r.task.ID)->Status, "completed");
  }
}

TEST_F(PipelineTest, AStorageFailureWhileSeedingFailsTheTask) {
  std::shared_ptr<StorageFailureQueue> failures;
  Start(
      [&](FakeTorrent& t) {
        // Captured by reference and filled before Start returns, since Start waits for the torrent
        // that this setup prepares.
        failures = t.EnableStorageFailures();
        t.CompleteAll();
      },
      [](AddTaskRequest& r) { r.Seed = SeedPolicy{.Enabled = true}; });
  ASSERT_TRUE(WaitStatus("seeding"));
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  failures->Send(Error());  // an empty delivery is ignored
  failures->Send(NewErrorText(kErrStorage, "write_piece", task.ID, "", "磁盘写入失败"));
  ASSERT_TRUE(WaitStatus("failed"));  // no tick needed: the failure wakes the runner
  Task t = Now();
  EXPECT_EQ(t.ErrorCode, "BT_STORAGE_ERROR");
  EXPECT_NE(t.ErrorMessage.find("磁盘写入失败"), std::string::npos);
  EXPECT_EQ(h.store->Get(task.ID)->Status, "failed");
}

TEST_F(PipelineTest, APendingFailureEndsVerification) {
  Start([](FakeTorrent& t) {
    t.SetVerify(5);
    // Queued before the engine hands the torrent out, so the failure is already waiting when
    // verification begins. The saved statuses then go from "checking" to "failed" with no
    // "downloading" between.
    t.EnableStorageFailures()->Send(NewErrorText(kErrStorage, "read_piece", "", "", "读取失败"));
  });
  ASSERT_TRUE(WaitStatus("failed"));
  EXPECT_EQ(Now().ErrorCode, "BT_STORAGE_ERROR");
  EXPECT_EQ(h.store->SavedStatuses(task.ID), (std::vector<std::string>{"paused", "checking", "failed"}));
}

TEST_F(PipelineTest, AStorageFailureOutranksCompletion) {
  std::shared_ptr<StorageFailureQueue> failures;
  // The hook runs with the samples, but the failure must come in just one of them. The exchange
  // clears the flag as it reads it, so the failure is sent once.
  std::atomic<bool> armed{false};
  Start([&](FakeTorrent& t) { failures = t.EnableStorageFailures(); });
  ASSERT_TRUE(WaitStatus("downloading"));
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  // The failure arrives while the sample that completes the data runs.
  torrent->SetStatsHook([&] {
    if (armed.exchange(false)) failures->Send(NewErrorText(kErrStorage, "mark_piece", "", "", "checkpoint 写入失败"));
  });
  torrent->CompleteAll();
  // The runner sleeps until the tick, so the completed data and the failure meet in the same
  // sample. The task has to end "failed" and not "completed".
  armed = true;
  ASSERT_TRUE(h.Tick(/*settle=*/false));
  ASSERT_TRUE(WaitStatus("failed"));
  EXPECT_EQ(Now().ErrorCode, "BT_STORAGE_ERROR");
  EXPECT_NE(Now().ErrorMessage.find("checkpoint 写入失败"), std::string::npos);
  EXPECT_EQ(h.store->Get(task.ID)->Status, "failed");
}

// Each case breaks one step of the run, through the fake torrent or the store, and expects the
// code and the operation name of that step in the failed task.
TEST(PipelineFailureTest, RunnerFailuresFailTheTask) {
  struct Case {
    const char* name;
    std::function<void(FakeTorrent&)> setup;
    std::function<void(ManagerHarness&)> harness;
    std::string_view code;
    std::string operation;  // found in the stored message
  };
  const Case cases[] = {
      {"policy refused", [](FakeTorrent& t) { t.SetPolicyError(Error::New("sequential unsupported")); },
       [](ManagerHarness&) {}, kErrEngine, "apply_bt_download_policy"},
      {"verification error", [](FakeTorrent& t) { t.SetVerify(3, Error::New("read error")); }, [](ManagerHarness&) {},
       kErrStorage, "verify_bt_task"},
      {"coded verification error",
       [](FakeTorrent& t) { t.SetVerify(3, NewErrorText(kErrInvalidMetainfo, "hash_bt_piece", "", "", "bad layers")); },
       [](ManagerHarness&) {}, kErrInvalidMetainfo, "hash_bt_piece"},
      {"engine lists other files", [](FakeTorrent& t) { t.TruncateFiles(1); }, [](ManagerHarness&) {},
       kErrInvalidMetainfo, "begin_bt_download"},
      {"downloading not saved", [](FakeTorrent&) {},
       [](ManagerHarness& h) {
         // An empty Error lets a save through. Only "downloading" is refused, so the "failed"
         // state that follows can still be stored.
         h.store->SetSaveRule(
             [](const Task& t) { return t.Status == "downloading" ? Error::New("disk full") : Error(); });
       },
       kErrPersistence, "persist_downloading_bt_task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRun r;
    // The harness is opened here and opened_ set, so the case's store rule is in place before
    // Start creates and runs the task.
    r.h.Open();
    r.opened_ = true;
    c.harness(r.h);
    r.Start(c.setup);
    ASSERT_TRUE(r.WaitStatus("failed"));
    Task t = r.Now();
    // A plain verification error gets the storage code from the verify step, while one that
    // already carries a code keeps its own, as in the kErrInvalidMetainfo case.
    EXPECT_EQ(t.ErrorCode, c.code);
    EXPECT_NE(t.ErrorMessage.find(c.operation), std::string::npos) << t.ErrorMessage;
  }
}

TEST_F(PipelineTest, ASampleAfterThePauseBeganWritesNothing) {
  Start();
  ASSERT_TRUE(WaitStatus("downloading"));
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  // Hold the pause right after it marked the task "stopping".
  std::mutex mu;
  std::condition_variable cv;
  bool stopping_seen = false, release = false;
  // The rule runs inside the save, so waiting here blocks the PauseTask call itself, after it
  // chose "stopping" and before it can go on. Saves with another status pass at once.
  h.store->SetSaveRule([&](const Task& t) {
    if (t.Status != "stopping") return Error();
    std::unique_lock l(mu);
    stopping_seen = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return Error();
  });
  std::thread pause([&] { EXPECT_TRUE(h.M().PauseTask(nullptr, task.ID)); });
  {
    std::unique_lock l(mu);
    // The predicate also covers a save that reached the rule before this wait began.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return stopping_seen; }));
  }
  torrent->CompleteAll();
  ASSERT_TRUE(h.Tick(/*settle=*/false));  // the runner samples a task no longer its own to run
  // Refused, the runner ends and its awaiter begins the stop.
  ASSERT_TRUE(torrent->WaitFor([&] { return torrent->Dropped(); }));
  {
    // Released only after the drop was seen, which fixes the order: the late sample has been
    // refused before the pause may continue.
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  pause.join();
  Task t = Now();
  EXPECT_EQ(t.Status, "paused");
  EXPECT_EQ(t.ErrorCode, "");
  EXPECT_LT(t.SelectedCompleted, testing::kDefaultContentBytes);  // the stale sample changed nothing
  const auto saved = h.store->SavedStatuses(task.ID);
  EXPECT_EQ(saved.back(), "paused");
  // Looks through the whole history, because a brief "completed" would be hidden by the final
  // "paused".
  EXPECT_EQ(std::count(saved.begin(), saved.end(), "completed"), 0);
}

}  // namespace
}  // namespace qorv::torrent
