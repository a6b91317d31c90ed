/*
 * Checks the rules a task record must meet and the small questions asked of it. Validation is
 * driven by a table: each row changes the same valid record and compares the cause, file path and
 * task ID of the coded error, and a row with an empty cause must pass. The other tests cover
 * copying without shared state, progress as a clamped percentage, and the sorting of statuses into
 * known and active.
 */
#include "torrent/core/task.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

// The figures agree with each other: 80 selected bytes are a.bin alone because b.bin is skipped,
// 80 + 20 make the total of 100, and the 40 done bytes match the progress of a.bin. A change to
// one of them has to keep this balance unless a test means to break it.
Task validTask() {
  Task t;
  t.SchemaVersion = 1;
  t.ID = "bt_0123456789abcdef01234567";
  t.TaskType = "bt";
  t.SourceType = "torrent";
  t.DiscoveryMode = "bt";
  t.InfoHashV1 = std::string(40, 'a');
  t.Status = "paused";
  t.TorrentSize = 100;
  t.SelectedSize = 80;
  t.SelectedCompleted = 40;
  t.Files = {File{.Index = 0, .RelativePath = "a.bin", .Size = 80, .Completed = 40, .Priority = "normal"},
             File{.Index = 1, .RelativePath = "b.bin", .Size = 20, .Completed = 0, .Priority = "skip"}};
  return t;
}

TEST(TaskValidateTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Task&)> change;
    std::string want;  // the cause text; "" accepts
    // Set for the per-file rules, where the error names the file by its RelativePath; for the
    // other rows the path must be empty.
    std::string want_path = "";
  };
  // The size rows go one past an inclusive limit: 101 selected of 100, 81 done of 80, 21 done in a
  // file of 20. Text is matched by exact case, so "Paused" is unknown. An empty DiscoveryMode
  // passes even for a private task, while "bt" with Private does not. A ratio of -1 is a special
  // value, but -0.5, NaN and infinity are refused; NaN compares false with every number, so a
  // less-than-zero test alone would miss it.
  const Case cases[] = {
      {"valid", [](Task&) {}, ""},
      {"blank id", [](Task& t) { t.ID = " \t"; }, "任务 ID 不能为空"},
      {"schema", [](Task& t) { t.SchemaVersion = 2; }, "不支持的任务 schema 版本 2"},
      {"task type", [](Task& t) { t.TaskType = "http"; }, "未知任务类型 \"http\""},
      {"source", [](Task& t) { t.SourceType = "Torrent"; }, "未知来源类型 \"Torrent\""},
      {"discovery", [](Task& t) { t.DiscoveryMode = "dht"; }, "未知发现模式 \"dht\""},
      {"empty discovery", [](Task& t) { t.DiscoveryMode = ""; }, ""},
      {"private bt", [](Task& t) { t.Private = true; }, "private torrent 必须使用 PT 发现模式"},
      {"private empty mode", [](Task& t) { t.Private = true; t.DiscoveryMode = ""; }, ""},
      {"status case", [](Task& t) { t.Status = "Paused"; }, "未知任务状态 \"Paused\""},
      {"status empty", [](Task& t) { t.Status = ""; }, "未知任务状态 \"\""},
      {"no hash", [](Task& t) { t.InfoHashV1 = "  "; }, "至少需要一个 InfoHash"},
      {"v2 only", [](Task& t) { t.InfoHashV1 = ""; t.InfoHashV2 = std::string(64, 'b'); }, ""},
      {"negative speed", [](Task& t) { t.UploadSpeed = -1; }, "大小与进度不能为负数"},
      {"negative seeds", [](Task& t) { t.SeedCount = -1; }, "大小与进度不能为负数"},
      {"selected above total", [](Task& t) { t.SelectedSize = 101; }, "选中进度超出任务大小"},
      {"completed above selected", [](Task& t) { t.SelectedCompleted = 81; }, "选中进度超出任务大小"},
      {"checking 101", [](Task& t) { t.CheckingProgress = 101; }, "分片校验进度必须在 0 到 100 之间"},
      {"checking -1", [](Task& t) { t.CheckingProgress = -1; }, "分片校验进度必须在 0 到 100 之间"},
      {"checking 100", [](Task& t) { t.CheckingProgress = 100; }, ""},
      {"ratio -1", [](Task& t) { t.Seed.MaxRatio = -1; }, ""},
      {"ratio -0.5", [](Task& t) { t.Seed.MaxRatio = -0.5; },
       "做种比例和时长只能为 -1 或非负数，已做种时间不能为负数"},
      {"ratio nan", [](Task& t) { t.Seed.MaxRatio = std::nan(""); },
       "做种比例和时长只能为 -1 或非负数，已做种时间不能为负数"},
      {"ratio inf", [](Task& t) { t.Seed.MaxRatio = std::numeric_limits<double>::infinity(); },
       "做种比例和时长只能为 -1 或非负数，已做种时间不能为负数"},
      {"duration -1", [](Task& t) { t.Seed.MaxDuration = -1; }, ""},
      {"duration -2", [](Task& t) { t.Seed.MaxDuration = -2; },
       "做种比例和时长只能为 -1 或非负数，已做种时间不能为负数"},
      {"seeded -1", [](Task& t) { t.Seed.SeededSeconds = -1; },
       "做种比例和时长只能为 -1 或非负数，已做种时间不能为负数"},
      {"file over", [](Task& t) { t.Files[1].Completed = 21; }, "文件进度超出范围", "b.bin"},
      {"file priority", [](Task& t) { t.Files[0].Priority = ""; }, "未知文件优先级 \"\"", "a.bin"},
  };
  for (const auto& c : cases) {
    Task t = validTask();
    c.change(t);
    auto st = t.Validate();
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed text on failure alone, so error() is not called on a
      // result that holds no error.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // The coded record gives code, operation and cause separately. Its Message() is the bare
    // cause, whereas the text of the outer error, checked at the end of this test, also carries
    // the code and operation.
    const CodedError* rec = CodedErrorOf(st.error());
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(rec->code, kErrInvalidTask) << c.name;
    EXPECT_EQ(rec->operation, "validate_task") << c.name;
    EXPECT_EQ(rec->Message(), c.want) << c.name;
    EXPECT_EQ(rec->path, c.want_path) << c.name;
    // The blank ID is a space and a tab, yet the error must carry an empty string. The std::string
    // makes this a comparison of text and not of pointers.
    EXPECT_EQ(rec->task_id, c.name == std::string("blank id") ? "" : t.ID) << c.name;
  }
  auto none = ValidateTask(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "BT_INVALID_TASK (validate_task): 任务不能为空");
}

TEST(TaskTest, CloneSharesNothing) {
  Task t = validTask();
  t.Trackers = {"udp://a:1/announce"};
  t.TrackerHints = {"udp://b:1/announce"};
  t.Seed.StartedAt = WallTime(std::chrono::seconds(100));
  t.Manifest.DataPaths = {"/d/x"};
  // The copy is changed in its lists, start time and manifest. If Clone copied a pointer to shared
  // data, one of these changes would show up in t.
  Task c = t.Clone();
  c.Files[0].RelativePath = "changed";
  c.Files.push_back(File{});
  c.Trackers.push_back("x");
  c.TrackerHints.clear();
  *c.Seed.StartedAt += std::chrono::seconds(5);
  c.Manifest.DataPaths[0] = "/elsewhere";
  EXPECT_EQ(t.Files.size(), 2u);
  EXPECT_EQ(t.Files[0].RelativePath, "a.bin");
  EXPECT_EQ(t.Trackers.size(), 1u);
  EXPECT_EQ(t.TrackerHints.size(), 1u);
  EXPECT_EQ(*t.Seed.StartedAt, WallTime(std::chrono::seconds(100)));
  EXPECT_EQ(t.Manifest.DataPaths[0], "/d/x");

  // An empty list copies as an absent one.
  Task empty = validTask();
  // NullableList tells an empty list from a missing one, but a clone does not keep that
  // difference.
  empty.Files = NullableList<File>::Empty();
  EXPECT_FALSE(empty.Files.IsNull());
  EXPECT_TRUE(empty.Clone().Files.IsNull());
}

TEST(TaskTest, ProgressClampsAndStatusesClassify) {
  struct Case {
    int64_t size, done;
    double want;
  };
  // 50 of 200 gives 25 percent. 150 of 100 stops at 100 and a negative count at 0. A size of zero
  // or below gives 0, which also avoids dividing by zero.
  for (const auto& c : {Case{0, 10, 0}, Case{-5, 1, 0}, Case{200, 50, 25}, Case{100, 150, 100},
                        Case{100, -3, 0}, Case{3, 1, 100.0 / 3}}) {
    Task t;
    t.SelectedSize = c.size;
    t.SelectedCompleted = c.done;
    EXPECT_DOUBLE_EQ(t.Progress(), c.want) << c.size << "/" << c.done;
  }
  EXPECT_EQ(TaskProgress(nullptr), 0);

  // Being known and being active are separate questions: queued, deleting and the finished
  // statuses are valid but do not stand for running work.
  const std::pair<std::string_view, bool> active[] = {
      {"fetching_metadata", true}, {"checking", true},  {"downloading", true}, {"seeding", true},
      {"stopping", true},          {"queued", false},   {"paused", false},     {"completed", false},
      {"failed", false},           {"deleting", false}, {"delete_failed", false}};
  for (auto [status, is_active] : active) {
    EXPECT_EQ(IsActiveStatus(status), is_active) << status;
    EXPECT_TRUE(IsKnownStatus(status)) << status;
  }
  // Matching is exact, so a capital letter or a trailing space is enough to make a status unknown.
  for (std::string_view unknown : {"", "Seeding", "running", "seeding "}) {
    EXPECT_FALSE(IsKnownStatus(unknown)) << unknown;
    EXPECT_FALSE(IsActiveStatus(unknown)) << unknown;
  }
  // Either sign is enough: mode "pt" without the flag, or the flag with mode "bt". Validate
  // refuses the second pair, but the answer is private even then.
  Task t;
  EXPECT_FALSE(t.UsesPrivateDiscovery());
  t.DiscoveryMode = "pt";
  EXPECT_TRUE(t.UsesPrivateDiscovery());
  t.DiscoveryMode = "bt";
  t.Private = true;
  EXPECT_TRUE(t.UsesPrivateDiscovery());
  EXPECT_FALSE(File{.Priority = "skip"}.Selected());
  EXPECT_TRUE(File{.Priority = "high"}.Selected());
}

}  // namespace
}  // namespace qorv::torrent
