#include "torrent/core/bt_manager.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "bt_manager_test_util.h"
#include "torrent/support/bt_manager_harness.h"

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;
using testing::ExpectCoded;
using testing::FakeStore;
using testing::ManagerHarness;

Task stored(std::string id, std::string status, int64_t completed = 50) {
  Task t;
  t.SchemaVersion = 1;
  t.ID = std::move(id);
  t.TaskType = "bt";
  t.SourceType = "torrent";
  t.DiscoveryMode = "bt";
  t.InfoHashV1 = std::string(40, 'a');
  t.Status = std::move(status);
  t.TorrentSize = 100;
  t.SelectedSize = 100;
  t.SelectedCompleted = completed;
  t.CreatedTime = t.UpdatedTime = WallTime(std::chrono::seconds(1'600'000'000));
  return t;
}

TEST(ManagerConstructTest, RefusesIncompleteOptions) {
  struct Case {
    const char* name;
    std::function<void(ManagerOptions&, ManagerHarness&)> change;
    std::string_view code;
    std::string message;  // "" when the cause is a system error
    bool path_is_absolute_folder = false;
  };
  const Case cases[] = {
      {"no store", [](ManagerOptions& o, ManagerHarness&) { o.store.reset(); }, kErrPersistence,
       "BT Store 不能为空"},
      {"no storage services", [](ManagerOptions& o, ManagerHarness&) { o.storage.reset(); }, kErrStorage,
       "BT 存储服务不能为空"},
      {"blank folder", [](ManagerOptions& o, ManagerHarness&) { o.metainfo_dir = " \t "; }, kErrInvalidPath,
       "metainfo 目录不能为空"},
      {"folder under a file",
       [](ManagerOptions& o, ManagerHarness& h) {
         (void)WriteFileAtomic(h.Root() + "/plain", "x");
         o.metainfo_dir = h.Root() + "/plain/bt/../bt/metainfo";
       },
       kErrInvalidPath, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    std::string folder;
    auto m = h.OpenAnother([&](ManagerOptions& o) {
      c.change(o, h);
      folder = o.metainfo_dir;
    });
    ExpectCoded(m, c.code, "create_bt_manager", c.message);
    if (c.path_is_absolute_folder) {
      EXPECT_EQ(CodedErrorOf(m.error())->path, h.Root() + "/plain/bt/metainfo");
    }
    EXPECT_EQ(h.store->LoadCalls(), 0);
  }
}

TEST(ManagerConstructTest, RelativeFolderBecomesAbsoluteAndPrivate) {
  ManagerHarness h;
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(::chdir(h.Root().c_str()), 0);
  auto m = h.OpenAnother([](ManagerOptions& o) { o.metainfo_dir = "./data//bt/x/../metainfo"; });
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(IsDirectory(h.MetainfoDir()));
  EXPECT_EQ(testing::ModeOf(h.MetainfoDir()), 0700);
  EXPECT_EQ(testing::ModeOf(h.Root() + "/data/bt"), 0700);
}

TEST(ManagerConstructTest, ZeroLimitsTakeTheDefaults) {
  ManagerHarness h;
  h.Open([](ManagerOptions& o) {
    o.max_active_tasks = 0;
    o.stats_interval = 0s;
    o.stop_timeout = -1s;
    o.progress_persist_interval = 0s;
  });
  std::vector<std::string> ids;
  for (uint32_t seed = 1; seed <= 6; ++seed) ids.push_back(h.CreateFresh(seed).ID);
  for (const auto& id : ids) ASSERT_TRUE(h.M().StartTask(id));
  int running = 0, queued = 0;
  for (const auto& id : ids) {
    auto t = h.M().GetTask(id);
    (t->Status == "queued" ? queued : running)++;
  }
  EXPECT_EQ(running, 5);
  EXPECT_EQ(queued, 1);
  ASSERT_TRUE(h.clock->WaitForSleepers(5));
  for (auto d : h.clock->SleepLog()) EXPECT_EQ(d, std::chrono::duration_cast<Duration>(1s));
}

TEST(ManagerConstructTest, LoadingRepairsAndSavesOnlyChangedRecords) {
  ManagerHarness h;
  Task seeding = stored("bt_seed", "seeding", 100);
  seeding.Seed.Enabled = true;
  h.store = std::make_shared<FakeStore>(std::vector<Task>{
      stored("bt_down", "downloading"), stored("bt_rest", "paused"), seeding,
      stored("bt_dup", "paused"), stored("bt_dup", "checking")});
  Manager& m = h.Open();
  EXPECT_EQ(h.store->Saves("bt_rest"), 0);
  EXPECT_EQ(h.store->SavedStatuses("bt_down"), std::vector<std::string>{"paused"});
  EXPECT_EQ(h.store->SavedStatuses("bt_seed"), std::vector<std::string>{"seeding"});
  EXPECT_EQ(h.store->Saves(), 3);
  auto down = m.GetTask("bt_down");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->Status, "paused");
  EXPECT_EQ(down->ErrorCode, "BT_INTERRUPTED");
  // A later record with the same id replaces the earlier one.
  EXPECT_EQ(m.GetTask("bt_dup")->Status, "paused");
  EXPECT_EQ(m.GetTask("bt_dup")->ErrorCode, "BT_INTERRUPTED");
  EXPECT_EQ(m.Tasks().size(), 4u);
}

TEST(ManagerConstructTest, StoreFailuresFailTheConstruction) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> setup;
    std::string_view operation;
    std::string task_id;
  };
  const Case cases[] = {
      {"load, plain error", [](FakeStore& s) { s.SetLoadError(Error::New("db locked")); }, "load_bt_tasks", ""},
      {"load, coded by the store",
       [](FakeStore& s) { s.SetLoadError(NewErrorText(kErrPersistence, "lmdb_view", "", "", "bucket missing")); },
       "lmdb_view", ""},
      {"repaired record",
       [](FakeStore& s) { s.SetSaveRule([](const Task&) { return Error::New("disk full"); }); },
       "persist_recovered_bt_task", "bt_down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.store = std::make_shared<FakeStore>(std::vector<Task>{stored("bt_down", "downloading")});
    c.setup(*h.store);
    auto m = h.OpenAnother();
    ExpectCoded(m, kErrPersistence, c.operation, "", c.task_id);
  }
}

TEST(ManagerConstructTest, CommandsSucceedWithoutUpdateHandlers) {
  ManagerHarness h;
  h.Open([](ManagerOptions& o) {
    o.on_task_updated = nullptr;
    o.on_tasks_updated = nullptr;
  });
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.M().StartTask(t.ID));
  ASSERT_TRUE(h.M().PauseTask(nullptr, t.ID));
  EXPECT_EQ(h.M().GetTask(t.ID)->Status, "paused");
  EXPECT_EQ(h.updates.TaskUpdates(), 0);
}

}  // namespace
}  // namespace qorv::torrent
