// The end of an execution: which terminal state the awaiter writes, and
// what a refused terminal save leaves in memory, in the store and in the
// updates.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bt_manager_test_util.h"
#include "torrent/core/bt_manager.h"
#include "torrent/support/bt_manager_harness.h"

namespace qorv::torrent {
namespace {

using testing::FakeEngine;
using testing::FakeTorrent;
using testing::ManagerHarness;


struct Ending {
  ManagerHarness h;
  Task task;
  std::shared_ptr<FakeTorrent> torrent;

  // Starts a task without seeding, lets its data complete and waits until
  // its update shows `status`.
  void RunToEnd(const std::function<void(FakeEngine&)>& engine, const std::function<void(FakeTorrent&)>& setup,
                const std::string& status) {
    h.SetEngineSetup([engine, setup](FakeEngine& e) {
      if (engine) engine(e);
      e.SetTorrentSetup([setup](FakeTorrent& t, const Task&) {
        if (setup) setup(t);
      });
    });
    task = h.CreateFresh();
    ASSERT_TRUE(h.M().StartTask(task.ID));
    torrent = h.WaitTorrent(task.ID);
    ASSERT_TRUE(torrent);
    ASSERT_TRUE(h.updates.WaitForStatus(task.ID, "downloading"));
    ASSERT_TRUE(h.clock->WaitForSleepers(1));  // past the first sample
    torrent->CompleteAll();
    ASSERT_TRUE(h.Tick(/*settle=*/false));
    ASSERT_TRUE(h.updates.WaitForStatus(task.ID, status));
  }
};

// A failure of the stop outranks a completed run; only a clean stop lets
// the completion stand.
TEST(ExecutionEndTest, TerminalStatusPrecedence) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> engine;
    std::function<void(FakeTorrent&)> torrent;
    std::string status;
    std::string code;
    std::string message_part;  // found in the message; "" for an empty message
  };
  const Case cases[] = {
      {"clean stop", nullptr, nullptr, "completed", "", ""},
      {"storage close fails", [](FakeEngine& e) { e.SetStorageCloseError(Error::New("fsync failed")); }, nullptr,
       "failed", "BT_STORAGE_ERROR", "fsync failed"},
      {"plain drop error", nullptr, [](FakeTorrent& t) { t.SetDropError(Error::New("remove_torrent timed out")); },
       "failed", "BT_ENGINE_ERROR", "remove_torrent timed out"},
      {"coded drop error", nullptr,
       [](FakeTorrent& t) { t.SetDropError(NewErrorText(kErrInvalidMetainfo, "drop_torrent", "", "", "bad state")); },
       "failed", "BT_INVALID_METAINFO", "bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ending e;
    e.h.Open();
    e.RunToEnd(c.engine, c.torrent, c.status);
    Task t = *e.h.M().GetTask(e.task.ID);
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.ErrorCode, c.code);
    if (c.message_part.empty()) {
      EXPECT_EQ(t.ErrorMessage, "");
      EXPECT_EQ(t.SelectedCompleted, testing::kDefaultContentBytes);
    } else {
      EXPECT_NE(t.ErrorMessage.find(c.message_part), std::string::npos) << t.ErrorMessage;
    }
    EXPECT_EQ(t.DownloadSpeed, 0);
    EXPECT_EQ(t.PeerCount, 0);
    EXPECT_EQ(e.h.store->Get(e.task.ID)->Status, c.status);
  }
}

// A refused terminal save shows the task failed in memory and in the
// updates, the earlier reason kept before the persistence error's text; a
// second refusal adds its own text too.
TEST(ExecutionEndTest, RefusedTerminalSaveFailsTheTaskVisibly) {
  struct Case {
    const char* name;
    bool refuse_failure_save;
    std::string stored;  // the store's last status for the task
  };
  const Case cases[] = {
      {"second save passes", false, "failed"},
      {"second save refused too", true, "downloading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ending e;
    e.h.Open();
    const bool refuse_failure_save = c.refuse_failure_save;
    bool first_refused = false;
    e.h.store->SetSaveRule([&, refuse_failure_save](const Task& t) {
      if (t.Status == "failed" && !first_refused) {
        first_refused = true;  // the terminal save of the close failure
        return Error::New("store offline");
      }
      if (t.Status == "failed" && refuse_failure_save) return Error::New("store still offline");
      return Error();
    });
    e.RunToEnd([](FakeEngine& eng) { eng.SetStorageCloseError(Error::New("fsync failed")); }, nullptr, "failed");
    ASSERT_TRUE(e.h.updates.WaitFor(e.task.ID, [&](const Task& t) {
      return t.ErrorCode == "BT_PERSISTENCE_ERROR" &&
             (!refuse_failure_save || t.ErrorMessage.find("persist_bt_execution_failure") != std::string::npos);
    }));
    Task t = *e.h.M().GetTask(e.task.ID);
    EXPECT_EQ(t.Status, "failed");
    EXPECT_EQ(t.ErrorCode, "BT_PERSISTENCE_ERROR");
    const auto close_at = t.ErrorMessage.find("fsync failed");
    const auto first_at = t.ErrorMessage.find("\n", close_at);
    ASSERT_NE(close_at, std::string::npos) << t.ErrorMessage;
    ASSERT_NE(first_at, std::string::npos) << t.ErrorMessage;
    EXPECT_NE(t.ErrorMessage.find("persist_bt_execution_terminal", first_at), std::string::npos) << t.ErrorMessage;
    EXPECT_EQ(t.ErrorMessage.find("persist_bt_execution_failure") != std::string::npos, c.refuse_failure_save)
        << t.ErrorMessage;
    EXPECT_EQ(e.h.store->Get(e.task.ID)->Status, c.stored);
    EXPECT_EQ(e.h.updates.Last(e.task.ID)->ErrorMessage, t.ErrorMessage);
  }
}

// A queued task whose start fails and stays queued ends the pass; the
// next trigger tries it again.
TEST(ExecutionEndTest, ActiveLimitBoundsTheScheduler) {
  ManagerHarness h;
  h.Open([](ManagerOptions& o) { o.max_active_tasks = 2; });
  Task a = h.CreateFresh(1);
  Task b = h.CreateFresh(2);
  Task c = h.CreateFresh(3);
  for (const Task* t : {&a, &b, &c}) ASSERT_TRUE(h.M().StartTask(t->ID));
  ASSERT_TRUE(h.Engine()->WaitAdded(2));
  EXPECT_EQ(h.M().GetTask(c.ID)->Status, "queued");
  // Raising the limit without scheduling starts nothing; with it, the
  // queued task runs.
  h.M().SetMaxActiveTasks(3, /*schedule=*/false);
  EXPECT_EQ(h.Engine()->AddCalls(), 2);
  EXPECT_EQ(h.M().GetTask(c.ID)->Status, "queued");
  h.M().SetMaxActiveTasks(3, /*schedule=*/true);
  ASSERT_TRUE(h.Engine()->WaitAdded(3));
  EXPECT_TRUE(h.updates.WaitForStatus(c.ID, "downloading"));
}

}  // namespace
}  // namespace qorv::torrent
