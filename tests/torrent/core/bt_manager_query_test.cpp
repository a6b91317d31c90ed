// Queries: the list order, the paged details in their live and static
// views, the global totals, the metainfo export and the magnet link.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "bt_manager_test_util.h"
#include "torrent/core/bt_manager.h"
#include "torrent/core/magnet.h"
#include "torrent/support/bt_manager_harness.h"

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;
using testing::ExpectCoded;
using testing::FakeEngine;
using testing::FakeTorrent;
using testing::ManagerHarness;

// Checks what the manager's queries return for resting and for running tasks, on a harness with a
// fake engine and a fake clock. A resting task is answered from its stored metainfo, a running one
// from the details its engine torrent supplies, so tests of the live view set up the torrent first
// and wait for the expected status before they ask. The export and magnet queries are compared
// with the metainfo of the preview the task was created from, and bad input is matched by its
// error code and text.
TEST(ManagerQueryTest, TasksComeInCreationOrderThenIDOrder) {
  ManagerHarness h;
  // Descending ids make creation order and id order disagree, so the result shows which of the two
  // decides.
  std::vector<std::string> ids = {"bt_03", "bt_02", "bt_01"};
  h.Open([&](ManagerOptions& o) {
    o.new_id = [&ids]() -> Result<std::string> {
      std::string id = ids.front();
      ids.erase(ids.begin());
      return id;
    };
  });
  h.CreateFresh(1);  // bt_03, first
  h.clock->Advance(1s);
  h.CreateFresh(2);  // bt_02 and bt_01 at one instant
  h.CreateFresh(3);
  std::vector<std::string> order;
  for (const auto& t : h.M().Tasks()) order.push_back(t.ID);
  // bt_03 leads despite the highest id because it is a second older. The other two share one
  // instant, so the id decides and bt_01 comes before bt_02 although it was created later.
  EXPECT_EQ(order, (std::vector<std::string>{"bt_03", "bt_01", "bt_02"}));
}

TEST(ManagerQueryTest, DetailPagingBounds) {
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  struct Case {
    int offset, limit;
    std::string message;  // "" when accepted
  };
  // Tries both sides of each bound: limits 0 and 501 fail, 1 and 500 pass, and offset -1 fails
  // while 0 passes. An offset of 7 is accepted although a resting task has no pieces to show.
  const Case cases[] = {
      {0, 0, "分片每页数量必须在 1 到 500 之间"}, {0, 501, "分片每页数量必须在 1 到 500 之间"},
      {-1, 10, "分片起始位置不能为负数"},       {0, 1, ""},
      {7, 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    auto d = h.M().GetTaskDetails(t.ID, c.offset, c.limit);
    if (c.message.empty()) {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(d->PieceOffset, c.offset);
      EXPECT_EQ(d->PieceLimit, c.limit);
    } else {
      ExpectCoded(d, kErrInvalidTask, "get_bt_task_details", c.message, t.ID);
    }
  }
  ExpectCoded(h.M().GetTaskDetails("bt_none", 0, 10), kErrTaskNotFound, "get_bt_task_details", "BT 任务不存在");
}

TEST(ManagerQueryTest, StaticViewOfARestingTask) {
  ManagerHarness h;
  h.Open();
  testing::TorrentRecipe recipe;
  recipe.tracker_tiers = {{"http://127.0.0.1:1/announce"}};
  recipe.web_seeds = {"http://127.0.0.1:2/seed/"};
  auto g = h.AddPreview("tok", recipe);
  Task t = h.Create("tok");
  auto d = h.M().GetTaskDetails(t.ID, 0, 50);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE(d->Active);
  EXPECT_EQ(d->UnavailableReason, "任务当前没有活动运行时，节点与分片实时明细不可用");
  ASSERT_EQ(d->Trackers.size(), 1u);
  // The tracker addresses come from the metainfo, but without a running torrent there is no
  // announce state, so the status is fixed and the optional values stay unset.
  EXPECT_EQ(d->Trackers[0].Status, "inactive");
  EXPECT_FALSE(d->Trackers[0].Seeders);
  EXPECT_FALSE(d->Trackers[0].NextAnnounceAt);
  EXPECT_EQ(std::vector<std::string>(d->WebSeedURLs.begin(), d->WebSeedURLs.end()),
            std::vector<std::string>{"http://127.0.0.1:2/seed/"});
  EXPECT_EQ(d->WebSeedCount, 1);
  EXPECT_TRUE(d->Peers.empty());
  EXPECT_TRUE(d->Pieces.empty());
  EXPECT_EQ(d->PieceCount, 0);
}

TEST(ManagerQueryTest, LiveViewComesFromTheEngine) {
  ManagerHarness h;
  h.Open();
  h.SetEngineSetup([](FakeEngine& e) {
    e.SetTorrentSetup([](FakeTorrent& t, const Task&) {
      EngineDetails d;
      d.Trackers = NullableList<TrackerDetail>({TrackerDetail{.URL = "http://127.0.0.1:1/announce"}});
      d.PieceCount = 4;
      d.PieceOffset = 2;
      // Differs from the limit of 10 requested below, so the answer shows whose page size is
      // reported.
      d.PieceLimit = 2;
      t.SetDetails(std::move(d));  // peers, pieces and web seeds left absent
    });
  });
  Task t = h.CreateFresh();
  ASSERT_TRUE(h.M().StartTask(t.ID));
  ASSERT_TRUE(h.updates.WaitForStatus(t.ID, "downloading"));
  auto d = h.M().GetTaskDetails(t.ID, 2, 10);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->Active);
  ASSERT_EQ(d->Trackers.size(), 1u);
  // The engine's entry was given no status, and the manager fills in "pending" for it.
  EXPECT_EQ(d->Trackers[0].Status, "pending");
  EXPECT_EQ(d->PieceCount, 4);
  EXPECT_EQ(d->PieceLimit, 2);  // the engine's page
  EXPECT_TRUE(d->UnavailableReason.empty());
  const std::string json = ToJson(*d).dump();
  // Lists the engine left absent must reach the client as empty arrays, not as null or a missing
  // key.
  for (const char* key : {"\"peers\":[]", "\"pieces\":[]", "\"web_seed_urls\":[]", "\"recent_disconnects\":[]"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
}

TEST(ManagerQueryTest, GlobalStatusCountsActiveDownloadsOnly) {
  ManagerHarness h;
  h.Open();
  Task down = h.CreateFresh(1);
  Task seed = h.CreateFresh(2, [](AddTaskRequest& r) { r.Seed = SeedPolicy{.Enabled = true}; });
  h.CreateFresh(3);  // paused
  const std::string down_id = down.ID;
  h.SetEngineSetup([down_id](FakeEngine& e) {
    e.SetTorrentSetup([down_id](FakeTorrent& t, const Task& task) {
      if (task.ID == down_id) {
        t.SetFileProgress(0, 40000, 40000);
      } else {
        t.CompleteAll();
      }
    });
  });
  ASSERT_TRUE(h.M().StartTask(down.ID));
  ASSERT_TRUE(h.M().StartTask(seed.ID));
  ASSERT_TRUE(h.updates.WaitForStatus(seed.ID, "seeding"));
  // The status alone is not enough, as "downloading" can be reported before the progress is, so
  // the wait asks for both.
  ASSERT_TRUE(h.updates.WaitFor(down.ID, [](const Task& t) {
    return t.Status == "downloading" && t.SelectedCompleted == 40000;
  }));
  auto g = h.M().GlobalDownloadStatus();
  // The seeding and the paused task add neither to the count nor to the sums, which therefore
  // equal the one download's 40000 of 60000 bytes.
  EXPECT_EQ(g.ActiveCount, 1);
  EXPECT_EQ(g.SelectedSize, 60000);
  EXPECT_EQ(g.SelectedCompleted, 40000);
}

TEST(ManagerQueryTest, ExportWritesAPublicCopy) {
  ManagerHarness h;
  h.Open();
  auto g = h.AddPreview("tok");
  Task t = h.Create("tok");
  // Neither "exports" nor "new" exists yet, so the export has to create the folders as well.
  const std::string target = h.Root() + "/exports/new/copy.torrent";
  // The blanks around the path must be trimmed, or the file would land under another name.
  ASSERT_TRUE(h.M().ExportTaskMetainfo(t.ID, "  " + target + " "));
  EXPECT_EQ(*ReadFile(target), g.metainfo);
  // The copy is meant for others to read, so its mode is checked explicitly.
  EXPECT_EQ(testing::ModeOf(target), 0644);
  // The folder holds nothing but the copy, so no temporary file was left beside it.
  EXPECT_EQ(testing::FilesIn(h.Root() + "/exports/new"), std::vector<std::string>{"copy.torrent"});

  // Trimming comes before the check, so a path of blanks counts as empty.
  ExpectCoded(h.M().ExportTaskMetainfo(t.ID, "  "), kErrInvalidPath, "export_bt_metainfo", "导出路径不能为空");
  ExpectCoded(h.M().ExportTaskMetainfo("bt_none", target), kErrTaskNotFound, "export_bt_metainfo", "BT 任务不存在");
  // A task whose stored file is gone while it is being deleted is not found.
  ASSERT_TRUE(h.M().DeleteTask(nullptr, DeleteTaskRequest{.ID = t.ID}));
  ExpectCoded(h.M().ExportTaskMetainfo(t.ID, target), kErrTaskNotFound, "export_bt_metainfo");
}

TEST(ManagerQueryTest, ExportToARelativePathLandsBelowTheWorkingFolder) {
  ManagerHarness h;
  h.Open();
  Task t = h.CreateFresh();
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof(cwd)));
  // The working folder belongs to the whole process, so it is changed only around the one call
  // that needs it.
  ASSERT_EQ(::chdir(h.Root().c_str()), 0);
  auto st = h.M().ExportTaskMetainfo(t.ID, "rel/x.torrent");
  // Restored before the result is asserted: a failed ASSERT returns at once and would leave later
  // tests in the harness folder.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testing::ModeOf(h.Root() + "/rel/x.torrent"), 0644);
}

TEST(ManagerQueryTest, MagnetLinkOfEachKindOfTask) {
  ManagerHarness h;
  h.Open();
  auto v1 = h.AddPreview("v1", testing::Recipe("one", 1, testing::Flavor::kV1));
  auto v2 = h.AddPreview("v2", testing::Recipe("two", 2, testing::Flavor::kV2));
  Task a = h.Create("v1");
  Task b = h.Create("v2");
  auto la = h.M().GetTaskMagnetURI(" " + a.ID + " ");
  ASSERT_TRUE(la) << la.error().Message();
  // rfind with position 0 can match only at the start, so a result of 0 means that the link begins
  // with this prefix.
  EXPECT_EQ(la->rfind("magnet:?xt=urn:btih:" + v1.info_hash_v1, 0), 0u) << *la;
  auto lb = h.M().GetTaskMagnetURI(b.ID);
  ASSERT_TRUE(lb) << lb.error().Message();
  // A btmh link carries a multihash, so the v2 hash follows 12 for SHA-256 and 20, the hex length
  // of its 32 bytes.
  EXPECT_EQ(lb->rfind("magnet:?xt=urn:btmh:1220" + v2.info_hash_v2, 0), 0u) << *lb;

  // A magnet task gives its own stored link back.
  auto source = ParseTorrentBytes(h.AddPreview("m", testing::Recipe("three", 3)).metainfo);
  source->Meta.SourceType = "magnet";
  source->MagnetURI = "magnet:?xt=urn:btih:" + source->Meta.InfoHashV1 + "&dn=three";
  // Put under the token "m" before the task is created, so that the task takes on the magnet
  // source and its link.
  h.previews.Put("m", *source);
  Task m = h.Create("m");
  // Compared in full and not by prefix: the stored link comes back as it is, with its dn part, and
  // is not built anew from the hash.
  EXPECT_EQ(*h.M().GetTaskMagnetURI(m.ID), source->MagnetURI);

  // An id of blanks is refused as invalid input, which is a different error from an unknown id.
  ExpectCoded(h.M().GetTaskMagnetURI(" "), kErrInvalidTask, "get_bt_task_magnet", "BT 任务 ID 不能为空");
  ExpectCoded(h.M().GetTaskMagnetURI("bt_none"), kErrTaskNotFound, "get_bt_task_magnet", "BT 任务不存在");
}

}  // namespace
}  // namespace qorv::torrent
