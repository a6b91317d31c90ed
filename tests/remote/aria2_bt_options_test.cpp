// The BitTorrent options of the aria2 creating methods: the file choice,
// the seed policy, the piece order and the save folder.
#include <gtest/gtest.h>

#include "remote/aria2_bt_options.h"

namespace qorv::remote {
namespace {

using torrent::File;

// Builds a preview of count files, all "normal", so a later "skip" can only come from the
// selection code. The pads values are 1-based positions as in select-file, while Index is 0-based:
// filesOf(3, {2}) marks the file with Index 1 as padding.
std::vector<File> filesOf(int count, std::vector<int> pads = {}) {
  std::vector<File> files;
  for (int i = 0; i < count; ++i) {
    File f;
    f.Index = i;
    f.Priority = "normal";
    f.Padding = std::find(pads.begin(), pads.end(), i + 1) != pads.end();
    files.push_back(f);
  }
  return files;
}

// Flattens a selection into one text that compares in a single check. Each entry ends with a
// space, so the expected texts need their trailing space too.
std::string priorities(const torrent::NullableList<torrent::FileSelection>& list) {
  std::string out;
  for (const auto& s : list) out += fmt::format("{}:{} ", s.Index, s.Priority);
  return out;
}

// The option counts from 1 and the result from 0. Against five files, "1-3,5" makes indexes 0, 1,
// 2 and 4 normal and lists index 3 as skip: unchosen files are named in the result, not left out.
// Blanks around numbers and dashes are dropped, and a bare number works like its text. A repeated
// position is refused even when it comes from two overlapping ranges, as 3 does in "1-3,3-4".
TEST(Aria2FileSelectionTest, ChoosesPositionsAndRanges) {
  struct Case {
    Json value;
    std::string want;  // priorities, or the refusal
  } cases[] = {
      {"1-3,5", "0:normal 1:normal 2:normal 3:skip 4:normal "},
      {" 4 , 2 - 2 ", "0:skip 1:normal 2:skip 3:normal 4:skip "},
      {2, "0:skip 1:normal 2:skip 3:skip 4:skip "},
      {"3-1", R"(select-file 范围无效: "3-1")"},
      {"1-2-3", R"(select-file 范围无效: "1-2-3")"},
      {"1-x", R"(select-file 范围无效: "1-x")"},
      {"x", R"(select-file 索引无效: "x")"},
      {"-2", R"(select-file 索引无效: "-2")"},
      {"0", "select-file 索引必须在 1 到 5 之间"},
      {"6", "select-file 索引必须在 1 到 5 之间"},
      {"1-9999999999", "select-file 索引必须在 1 到 5 之间"},
      {"2,2", "select-file 索引 2 重复"},
      {"1-3,3-4", "select-file 索引 3 重复"},
      {"1,,2", "select-file 包含空索引"},
      {"1,", "select-file 包含空索引"},
  };
  for (const auto& c : cases) {
    auto got = btSelectionsFromAria2(Json{{"select-file", c.value}}, filesOf(5));
    // Success and refusal share one expected text, so a case that succeeds where it should fail
    // shows its priorities in the failure output.
    EXPECT_EQ(got ? priorities(*got) : got.error().Message(), c.want) << c.value.dump();
  }
}

TEST(Aria2FileSelectionTest, AbsentBlankAndPaddingEntries) {
  // A missing option, a null and a blank text all mean that no choice was made. That gives a null
  // list, which differs from a list that skips files.
  for (const Json& options : {Json::object(), Json{{"select-file", nullptr}}, Json{{"select-file", "  "}}}) {
    auto got = btSelectionsFromAria2(options, filesOf(3));
    ASSERT_TRUE(got) << options.dump();
    EXPECT_TRUE(got->IsNull()) << options.dump();  // every file keeps the preview's priority
  }
  // Padding entries count as positions but cannot be chosen.
  auto padded = btSelectionsFromAria2(Json{{"select-file", "1,3"}}, filesOf(3, {2}));
  ASSERT_TRUE(padded);
  EXPECT_EQ(priorities(*padded), "0:normal 1:skip 2:normal ");
  // The range 1-2 covers the padding entry at position 2, and the whole option is refused instead
  // of the entry being passed over.
  auto pad = btSelectionsFromAria2(Json{{"select-file", "1-2"}}, filesOf(3, {2}));
  ASSERT_FALSE(pad);
  EXPECT_EQ(pad.error().Message(), "select-file 不能选择 padding 文件 2");
  // With no files at all the refusal says so, rather than giving a range of valid positions that
  // would be empty.
  auto none = btSelectionsFromAria2(Json{{"select-file", "1"}}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "torrent 不包含可选文件");
}

TEST(Aria2SeedPolicyTest, LimitsOverTheSettingsDefaults) {
  config::AppSettings settings;
  settings.BT.SeedAfterDownload = false;
  settings.BT.DefaultSeedRatio = 2.5;
  settings.BT.DefaultSeedTimeSeconds = 600;
  struct Case {
    Json options;
    bool enabled;
    double ratio;
    int64_t seconds;
  } cases[] = {
      {{{"seed-time", 1.5}}, true, 2.5, 90},
      {{{"seed-time", "0.001"}}, true, 2.5, 1},  // rounded up to a whole second
      {{{"seed-time", -1}}, false, 2.5, -1},
      {{{"seed-ratio", "0"}}, false, 0, 600},
      {{{"seed-ratio", 1}}, true, 1, 600},
      {{{"seed-ratio", 3}, {"seed-after-download", false}}, false, 3, 600},
      {{{"seed-after-download", "yes"}}, true, 2.5, 600},
  };
  for (const auto& c : cases) {
    auto got = btSeedPolicyFromAria2(settings, c.options);
    // The result has two layers: the outer one tells whether the options were valid, the inner one
    // whether any of them concerned seeding.
    ASSERT_TRUE(got && got->has_value()) << c.options.dump();
    EXPECT_EQ((*got)->Enabled, c.enabled) << c.options.dump();
    EXPECT_EQ((*got)->MaxRatio, c.ratio) << c.options.dump();
    EXPECT_EQ((*got)->MaxDuration, c.seconds) << c.options.dump();
  }
  // An unrelated option gives success with an empty policy, so the caller can tell "nothing asked"
  // from a policy equal to the defaults.
  auto none = btSeedPolicyFromAria2(settings, Json{{"pause", true}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Here a null is a bad value, not an absent option. The value 1e300 is finite and passes the
  // first check, but its seconds do not fit the 64-bit duration.
  const std::pair<Json, std::string> refused[] = {
      {{{"seed-time", -2}}, "seed-time 只能为 -1 或非负有限数值"},
      {{{"seed-ratio", nullptr}}, "seed-ratio 只能为 -1 或非负有限数值"},
      {{{"seed-time", 1e300}}, "seed-time 超出可支持范围"},
      {{{"seed-after-download", 2}}, "seed-after-download 必须是 true 或 false"},
  };
  for (const auto& [options, message] : refused) {
    auto got = btSeedPolicyFromAria2(settings, options);
    ASSERT_FALSE(got) << options.dump();
    EXPECT_EQ(got.error().Message(), message);
  }
}

// The options are consulted in the order bt-sequential-download, sequential,
// stream-piece-selector, and the first one present settles the answer, even if a later one
// disagrees. A null still counts as present and is refused. The selector text is trimmed and
// lowercased first, which is why the refusal of "Fast" quotes "fast".
TEST(Aria2SequentialTest, FirstPresentOptionDecides) {
  struct Case {
    Json options;
    std::string want;
  } cases[] = {
      {Json::object(), "false"},
      {{{"bt-sequential-download", "true"}, {"sequential", false}}, "true"},
      {{{"sequential", 1}, {"stream-piece-selector", "random"}}, "true"},
      {{{"stream-piece-selector", " InOrder "}}, "true"},
      {{{"stream-piece-selector", "geom"}}, "false"},
      {{{"stream-piece-selector", "Fast"}}, R"(stream-piece-selector 值无效: "fast")"},
      {{{"sequential", nullptr}}, "sequential 必须是 true 或 false"},
  };
  for (const auto& c : cases) {
    auto got = btSequentialFromAria2(c.options);
    EXPECT_EQ(got ? (*got ? "true" : "false") : got.error().Message(), c.want) << c.options.dump();
  }
}

// The order is the dir option, the BitTorrent folder, then the general folder. Each is trimmed
// before the test for emptiness, so a folder of blanks falls through to the next. With none left
// the result is an empty text, not an error.
TEST(Aria2SaveRootTest, FirstNonEmptyFolder) {
  config::AppSettings settings;
  settings.DefaultSavePath = " /general ";
  settings.BT.DefaultSavePath = "/bt";
  EXPECT_EQ(btSaveRootFromAria2(settings, Json{{"dir", " /mine "}}), "/mine");
  EXPECT_EQ(btSaveRootFromAria2(settings, Json{{"dir", "  "}}), "/bt");
  settings.BT.DefaultSavePath = " ";
  EXPECT_EQ(btSaveRootFromAria2(settings, Json::object()), "/general");
  settings.DefaultSavePath.clear();
  EXPECT_EQ(btSaveRootFromAria2(settings, Json::object()), "");
}

}  // namespace
}  // namespace qorv::remote
