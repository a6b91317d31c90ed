#include <chrono>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "bt_manager_test_util.h"
#include "torrent/core/bt_manager.h"
#include "torrent/core/metainfo.h"
#include "torrent/support/bt_manager_harness.h"

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;
using testing::ExpectCoded;
using testing::FilesIn;
using testing::ManagerHarness;

// v1 with BEP 47 pad files: content, a pad, content.
testing::TorrentRecipe padded(std::string name = "content", uint32_t seed = 1) {
  testing::TorrentRecipe r;
  r.flavor = testing::Flavor::kV1;
  r.v1_pad_files = true;
  r.name = std::move(name);
  r.seed = seed;
  return r;
}

// The index of the first padding file of a preview, -1 without one.
int paddingIndex(const Metadata& meta) {
  for (const auto& f : meta.Files) {
    if (f.Padding) return f.Index;
  }
  return -1;
}

TEST(ManagerCreateTest, StoresMetainfoAndSavesPaused) {
  ManagerHarness h;
  h.Open([](ManagerOptions& o) {
    o.seed_policy = [] {
      return SeedPolicy{.Enabled = true, .MaxRatio = 2, .MaxDuration = 60, .SeededSeconds = 9,
                        .StartedAt = WallTime(std::chrono::seconds(5))};
    };
  });
  auto g = h.AddPreview("tok");
  Task t = h.Create("tok", [](AddTaskRequest& r) { r.Sequential = true; });

  EXPECT_TRUE(std::regex_match(t.ID, std::regex("bt_[0-9a-f]{24}"))) << t.ID;
  EXPECT_EQ(t.Status, "paused");
  EXPECT_EQ(t.MetainfoRef, h.MetainfoDir() + "/" + t.ID + ".torrent");
  EXPECT_EQ(FilesIn(h.MetainfoDir()), std::vector<std::string>{t.ID + ".torrent"});
  EXPECT_EQ(testing::ModeOf(t.MetainfoRef), 0600);
  auto bytes = ReadFile(t.MetainfoRef);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, g.metainfo);  // byte for byte

  EXPECT_EQ(h.store->SavedStatuses(t.ID), std::vector<std::string>{"paused"});
  EXPECT_EQ(h.previews.Removed(), std::vector<std::string>{"tok"});
  EXPECT_TRUE(h.updates.WaitForStatus(t.ID, "paused"));
  EXPECT_EQ(t.DiscoveryMode, "bt");
  EXPECT_TRUE(t.Sequential);
  EXPECT_EQ(t.SelectedSize, 60000);
  EXPECT_EQ(t.SelectedCompleted, 0);
  EXPECT_EQ(t.Seed.MaxRatio, 2);
  EXPECT_EQ(t.Seed.SeededSeconds, 0);
  EXPECT_FALSE(t.Seed.StartedAt);
  EXPECT_EQ(t.CreatedTime, h.clock->Now());
  EXPECT_EQ(t.SaveRoot, h.SaveRoot());
  EXPECT_EQ(t.ContentRoot, h.SaveRoot() + "/content");
  // The preflight saw the whole selection.
  ASSERT_EQ(h.storage->Preflights().size(), 1u);
  EXPECT_EQ(h.storage->Preflights()[0].bytes, 60000);
  EXPECT_EQ(h.FactoryCalls(), 0);
}

// Every refusal leaves no metainfo file and no record behind, and keeps the
// preview: the same token works once the cause is gone.
TEST(ManagerCreateTest, FailuresLeaveNothingAndKeepThePreview) {
  int pad = -1;
  {
    ManagerHarness probe;
    auto g = probe.AddPreview("tok", padded());
    pad = paddingIndex(ParseTorrentBytes(g.metainfo)->Meta);
  }
  ASSERT_GE(pad, 0) << "the test torrent has pad files";
  const Error disk_full = NewErrorText(kErrStorage, "check_bt_disk_space", "", "", "磁盘空间不足");
  struct Case {
    const char* name;
    std::function<void(ManagerHarness&, AddTaskRequest&)> setup;
    std::string_view code;
    std::string_view operation;
    std::string message;  // "" for a system error's text
    std::function<void(ManagerHarness&)> undo;  // null: no retry
    std::function<void(ManagerOptions&)> options = nullptr;
  };
  auto nothing = [](ManagerHarness&) {};
  const Case cases[] = {
      {"blank token", [](auto&, AddTaskRequest& r) { r.PreviewToken = "  "; }, kErrPreviewNotFound,
       "create_bt_task", "preview token 不能为空", nothing},
      {"no resolver", [](auto&, auto&) {}, kErrMetadataServiceClosed, "create_bt_task", "preview resolver 未配置",
       nullptr, [](ManagerOptions& o) { o.resolve_preview = nullptr; }},
      {"resolver error",
       [](ManagerHarness& h, auto&) {
         h.previews.SetResolveError(NewErrorText(kErrPreviewExpired, "resolve_preview", "", "", "预览已过期"));
       },
       kErrPreviewExpired, "resolve_preview", "预览已过期", [](ManagerHarness& h) { h.previews.SetResolveError({}); }},
      {"unknown token", [](auto&, AddTaskRequest& r) { r.PreviewToken = "gone"; }, kErrPreviewNotFound,
       "create_bt_task", "preview resolver 返回空来源", nothing},
      {"save folder under a file",
       [](ManagerHarness& h, AddTaskRequest& r) {
         (void)WriteFileAtomic(h.Root() + "/blocked", "x");
         r.SaveRoot = h.Root() + "/blocked/sub";
       },
       kErrInvalidPath, "create_bt_task", "", nothing},
      {"unknown index", [](auto&, AddTaskRequest& r) { r.Files = {{7, "normal"}}; }, kErrInvalidTask,
       "select_bt_files", "文件索引 7 不存在", nothing},
      {"repeated index", [](auto&, AddTaskRequest& r) { r.Files = {{0, "high"}, {0, "skip"}}; }, kErrInvalidTask,
       "select_bt_files", "文件索引 0 重复", nothing},
      {"unknown priority", [](auto&, AddTaskRequest& r) { r.Files = {{0, "urgent"}}; }, kErrInvalidTask,
       "select_bt_files", "未知文件优先级 \"urgent\"", nothing},
      {"selected padding", [pad](auto&, AddTaskRequest& r) { r.Files = {{pad, "normal"}}; }, kErrInvalidTask,
       "select_bt_files", "padding 文件 " + std::to_string(pad) + " 不能被选中", nothing},
      {"nothing selected",
       [pad](auto&, AddTaskRequest& r) {
         for (int i = 0; i <= pad + 1; ++i) r.Files.push_back({i, "skip"});
       },
       kErrInvalidTask, "create_bt_task", "至少需要选择一个非 padding 文件", nothing},
      {"storage plan",
       [](ManagerHarness& h, auto&) {
         h.storage->SetPlanError(NewErrorText(kErrInvalidMetainfo, "validate_metainfo", "", "", "文件数不一致"));
       },
       kErrInvalidMetainfo, "validate_metainfo", "文件数不一致", [](ManagerHarness& h) { h.storage->SetPlanError({}); }},
      {"preflight, bad folder",
       [](ManagerHarness& h, auto&) {
         h.storage->SetPreflightError(NewErrorText(kErrInvalidPath, "prepare_bt_save_root", "", "", "无法创建"));
       },
       kErrInvalidPath, "preflight_create_bt_task", "", [](ManagerHarness& h) { h.storage->SetPreflightError({}); }},
      {"preflight, full disk", [disk_full](ManagerHarness& h, auto&) { h.storage->SetPreflightError(disk_full); },
       kErrStorage, "preflight_create_bt_task", "", [](ManagerHarness& h) { h.storage->SetPreflightError({}); }},
      {"id generator", [](auto&, auto&) {}, kErrPersistence, "create_bt_task_id", "no entropy", nullptr,
       [](ManagerOptions& o) { o.new_id = []() -> Result<std::string> { return Fail(Error::New("no entropy")); }; }},
      {"no free id", [](auto&, auto&) {}, kErrPersistence, "create_bt_task_id", "无法生成唯一 BT 任务 ID", nullptr,
       [](ManagerOptions& o) { o.new_id = []() -> Result<std::string> { return std::string(); }; }},
      {"metainfo not writable",
       [](ManagerHarness& h, auto&) { ASSERT_TRUE(MakeDirs(h.MetainfoDir() + "/bt_fixed.torrent", 0755)); },
       kErrPersistence, "persist_task_metainfo", "",
       [](ManagerHarness& h) { ::rmdir((h.MetainfoDir() + "/bt_fixed.torrent").c_str()); },
       [](ManagerOptions& o) { o.new_id = []() -> Result<std::string> { return std::string("bt_fixed"); }; }},
      {"invalid record", [](auto&, AddTaskRequest& r) { r.DiscoveryMode = "dht"; }, kErrInvalidTask, "validate_task",
       "未知发现模式 \"dht\"", nothing},
      {"store, plain error",
       [](ManagerHarness& h, auto&) { h.store->SetSaveRule([](const Task&) { return Error::New("disk full"); }); },
       kErrPersistence, "persist_created_bt_task", "disk full", [](ManagerHarness& h) { h.store->SetSaveRule(nullptr); }},
      {"store, coded error",
       [](ManagerHarness& h, auto&) {
         h.store->SetSaveRule(
             [](const Task&) { return NewErrorText(kErrPersistence, "lmdb_put", "", "", "tx aborted"); });
       },
       kErrPersistence, "lmdb_put", "tx aborted", [](ManagerHarness& h) { h.store->SetSaveRule(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness h;
    h.Open(c.options);
    h.AddPreview("tok", padded());
    AddTaskRequest req;
    req.PreviewToken = "tok";
    req.SaveRoot = h.SaveRoot();
    c.setup(h, req);
    TaskResult r = h.M().CreateTask(req);
    EXPECT_FALSE(r.task);
    ExpectCoded(r.error, c.code, c.operation, c.message);
    for (const auto& name : FilesIn(h.MetainfoDir())) EXPECT_EQ(name, "bt_fixed.torrent") << "left behind";
    EXPECT_TRUE(h.store->All().empty());
    EXPECT_TRUE(h.M().Tasks().empty());
    EXPECT_TRUE(h.previews.Removed().empty());
    if (!c.undo) continue;
    c.undo(h);
    Task again = h.Create("tok");
    EXPECT_EQ(again.Status, "paused");
  }
}

TEST(ManagerCreateTest, RefusesASecondTaskForTheSameTorrent) {
  ManagerHarness h;
  h.Open();
  auto g = h.AddPreview("tok");
  Task first = h.Create("tok");
  auto source = ParseTorrentBytes(g.metainfo);
  ASSERT_TRUE(source);
  for (auto& ch : source->Meta.InfoHashV1) ch = static_cast<char>(std::toupper(ch));
  source->Meta.InfoHashV2.clear();
  h.previews.Put("again", *source);
  AddTaskRequest req{.PreviewToken = "again", .SaveRoot = h.SaveRoot() + "/elsewhere"};
  TaskResult r = h.M().CreateTask(req);
  ExpectCoded(r.error, kErrDuplicateInfoHash, "create_bt_task", "相同 InfoHash 的 BT 任务已存在", first.ID);
  EXPECT_EQ(CodedErrorOf(r.error)->details.at("existing_task_id"), first.ID);
  EXPECT_EQ(h.M().Tasks().size(), 1u);
}

TEST(ManagerCreateTest, PrivateTorrentsUseTheirOwnTrackersOnly) {
  ManagerHarness h;
  h.Open();
  testing::TorrentRecipe recipe;
  recipe.private_torrent = true;
  recipe.tracker_tiers = {{"http://127.0.0.1:1/announce"}};
  auto g = h.AddPreview("tok", recipe);
  auto source = ParseTorrentBytes(g.metainfo);
  source->TrackerHints = {"udp://127.0.0.1:2/announce"};
  h.previews.Put("tok", *source);
  Task t = h.Create("tok", [](AddTaskRequest& r) {
    r.DiscoveryMode = "bt";
    r.Seed = SeedPolicy{.Enabled = true, .MaxRatio = 1.5, .MaxDuration = 0, .SeededSeconds = 100,
                        .StartedAt = WallTime(std::chrono::seconds(7))};
  });
  EXPECT_EQ(t.DiscoveryMode, "pt");
  EXPECT_TRUE(t.Private);
  EXPECT_TRUE(t.TrackerHints.empty());
  EXPECT_EQ(t.Trackers, std::vector<std::string>{"http://127.0.0.1:1/announce"});
  EXPECT_TRUE(t.Seed.Enabled);
  EXPECT_EQ(t.Seed.MaxRatio, 1.5);
  EXPECT_EQ(t.Seed.SeededSeconds, 0);
  EXPECT_FALSE(t.Seed.StartedAt);

  // A public torrent keeps the hints it came with.
  auto pub = h.AddPreview("pub", testing::Recipe("other", 2));
  auto pub_source = ParseTorrentBytes(pub.metainfo);
  pub_source->TrackerHints = {"udp://127.0.0.1:2/announce"};
  h.previews.Put("pub", *pub_source);
  EXPECT_EQ(h.Create("pub").TrackerHints, std::vector<std::string>{"udp://127.0.0.1:2/announce"});
}

TEST(ManagerCreateTest, SelectionsOverrideThePreviewsPriorities) {
  ManagerHarness h;
  h.Open();
  auto g = h.AddPreview("tok", padded());
  const int pad = paddingIndex(ParseTorrentBytes(g.metainfo)->Meta);
  ASSERT_GE(pad, 0);
  Task t = h.Create("tok", [pad](AddTaskRequest& r) { r.Files = {{pad, "skip"}, {0, "skip"}, {pad + 1, "high"}}; });
  ASSERT_GE(t.Files.size(), 3u);
  EXPECT_EQ(t.Files[0].Priority, "skip");
  EXPECT_TRUE(t.Files[pad].Padding);
  EXPECT_EQ(t.Files[pad + 1].Priority, "high");
  EXPECT_EQ(t.SelectedSize, 20000);

  // Without selections the preview's own priorities stay.
  auto other = h.AddPreview("other", testing::Recipe("second", 3));
  Task plain = h.Create("other");
  EXPECT_EQ(plain.SelectedSize, 60000);
  EXPECT_EQ(plain.Files[0].Priority, "normal");
}

// The storage and the engine index a task's files by libtorrent's list:
// its order and paths (the torrent's folder first), and for v2 torrents the
// pads libtorrent implies after each file, which the metainfo never lists.
TEST(ManagerCreateTest, FilesFollowLibtorrentsLayout) {
  struct Case {
    const char* name;
    testing::Flavor flavor;
    bool single_file;
  } cases[] = {{"v1", testing::Flavor::kV1, false},
               {"v2", testing::Flavor::kV2, false},
               {"v2single", testing::Flavor::kV2, true},
               {"hybrid", testing::Flavor::kHybrid, false}};
  ManagerHarness h;
  h.Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TorrentRecipe r;
    r.flavor = c.flavor;
    r.name = c.name;
    r.single_file = c.single_file;
    if (c.single_file) r.files = {{"", 40000}};
    auto g = h.AddPreview(c.name, r);
    Task t = h.Create(c.name);
    const lt::file_storage& layout = g.info->orig_files();
    ASSERT_EQ(t.Files.size(), static_cast<size_t>(layout.num_files()));
    int64_t selected = 0;
    for (lt::file_index_t i : layout.file_range()) {
      const File& f = t.Files[static_cast<size_t>(static_cast<int>(i))];
      EXPECT_EQ(f.Index, static_cast<int>(i));
      EXPECT_EQ(f.SourcePath, layout.file_path(i));
      EXPECT_EQ(f.Size, layout.file_size(i));
      EXPECT_EQ(f.Padding, layout.pad_file_at(i));
      if (f.Padding) { EXPECT_EQ(f.Priority, "skip"); }
      if (!f.Padding) selected += f.Size;
      if (!f.Padding && !c.single_file) { EXPECT_EQ(c.name + ("/" + f.RelativePath), layout.file_path(i)); }
    }
    EXPECT_EQ(t.SelectedSize, selected);
  }
}

TEST(ManagerCreateTest, ClaimedContentRootsAreNotReused) {
  ManagerHarness h;
  h.Open();
  h.AddPreview("a", testing::Recipe("same", 1));
  h.AddPreview("b", testing::Recipe("same", 2));
  Task a = h.Create("a");
  Task b = h.Create("b");  // nothing on disk yet: only the first task's claim
  EXPECT_EQ(a.ContentRoot, h.SaveRoot() + "/same");
  EXPECT_EQ(b.ContentRoot, h.SaveRoot() + "/same (1)");
}

TEST(ManagerCreateTest, AFailedStartKeepsTheTask) {
  ManagerHarness h;
  h.Open();
  h.SetFactoryError(Error::New("engine settings broken"));
  h.AddPreview("tok");
  TaskResult r = h.M().CreateTask(AddTaskRequest{.PreviewToken = "tok", .SaveRoot = h.SaveRoot(), .Start = true});
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->Status, "failed");
  EXPECT_EQ(r.task->ErrorCode, "BT_ENGINE_ERROR");
  ExpectCoded(r.error, kErrEngine, "create_download_engine", "", r.task->ID);
  EXPECT_EQ(CodedErrorOf(r.error)->details.at("task_created"), "true");
  EXPECT_EQ(h.previews.Removed(), std::vector<std::string>{"tok"});
  EXPECT_EQ(h.store->Get(r.task->ID)->Status, "failed");
}

}  // namespace
}  // namespace qorv::torrent
