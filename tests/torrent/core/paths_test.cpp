/*
 * Checks the path rules a torrent passes through, from a name in its metadata to the paths a task
 * may delete. Single components are cleaned first, then whole relative paths, then paths are
 * reserved against each other, and a manifest joins the result to a content root that is free on
 * disk. The deletion tests go the other way and ask whether given targets belong to a save root or
 * task. Refusals are flattened to code, path and text and compared exactly, so rewording a message
 * or changing which check runs first fails a table row. Tests that need a disk share a temporary
 * save root.
 */
#include "torrent/core/paths.h"

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/quote.h"
#include "support/temp_dir.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

namespace fs = std::filesystem;

// Code, path and cause text of a coded failure.
struct Refusal {
  std::string code, path, message;
};
// An error without a code comes back as "<uncoded>" with its plain message, so a comparison with
// an expected code fails with readable text instead of dereferencing null.
Refusal refusal(const Error& err) {
  const CodedError* rec = CodedErrorOf(err);
  if (!rec) return {"<uncoded>", "", err.Message()};
  return {rec->code, rec->path, rec->Message()};
}

TEST(SanitizePathComponentTest, CleansOrRefuses) {
  struct Case {
    std::string in;
    // A row with want_error set is a refusal, and its want is not looked at.
    std::string want;  // "" when refused with want_error
    std::string want_error = "";
  };
  // Bad characters are replaced one for one, so five of them give five underscores, while 0x7f is
  // kept. Trailing dots and spaces go before the device name test: "nul." becomes "nul" and then
  // "_nul". That test ignores case and looks at the part before the first dot, so "lpt9.tar.gz"
  // matches but "COM10" and "console" do not. ".." and " . " are refused as jumps, whereas "..."
  // gets past that check and is refused once cleaning leaves nothing. The NUL row gives its length
  // of 3, since a plain literal would end at "a".
  const Case cases[] = {
      {"a:b?c", "a_b_c"},
      {"  name. . ", "name"},
      {"a\tb\x01", "a_b_"},
      {"<>|*\"", "_____"},
      {"del\x7f", "del\x7f"},
      {"电影 第1集", "电影 第1集"},
      {"con", "_con"},
      {"CoN.txt", "_CoN.txt"},
      {"lpt9.tar.gz", "_lpt9.tar.gz"},
      {"COM10", "COM10"},
      {"nul.", "_nul"},
      {"console", "console"},
      {"..", "", "路径分量为空或为相对跳转"},
      {" . ", "", "路径分量为空或为相对跳转"},
      {"", "", "路径分量为空或为相对跳转"},
      {"a/b", "", "路径分量不能包含目录分隔符"},
      {"a\\b", "", "路径分量不能包含目录分隔符"},
      {". . .", "", "清洗后路径分量为空"},
      {"...", "", "清洗后路径分量为空"},
      {"bad\xff", "", "路径分量不是有效 UTF-8"},
      {std::string("a\0b", 3), "", "路径分量包含 NUL"},
  };
  for (const auto& c : cases) {
    auto got = SanitizePathComponent(c.in);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << Quote(c.in) << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << Quote(c.in);
      continue;
    }
    ASSERT_FALSE(got) << Quote(c.in);
    Refusal r = refusal(got.error());
    EXPECT_EQ(r.code, kErrInvalidPath) << Quote(c.in);
    EXPECT_EQ(r.message, c.want_error) << Quote(c.in);
    // The error carries the input as it was given, so " . " is reported with its spaces.
    EXPECT_EQ(r.path, c.in) << Quote(c.in);
    EXPECT_EQ(CodedErrorOf(got.error())->operation, "sanitize_component");
  }
}

TEST(SanitizePathComponentTest, CutsAtCharacterBoundaries) {
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "界";  // 300 bytes
  // The limit is 240 bytes, not characters. Each character here takes 3 bytes, so exactly 80 of
  // them fit and the cut needs no adjustment.
  EXPECT_EQ(SanitizePathComponent(wide).value(), wide.substr(0, 240));
  std::string ascii(239, 'a');
  // 239 + 3 = 242 bytes is over the limit, and a cut at 240 would keep one byte of the last
  // character, so the whole character is dropped and 239 bytes remain.
  EXPECT_EQ(SanitizePathComponent(ascii + "界").value(), ascii);
  EXPECT_EQ(TruncateUTF8("abc", 0), "");
  EXPECT_EQ(TruncateUTF8("abc", 3), "abc");
  // The literal is split because "\xffcd" would be read as a single hex escape. Four bytes would
  // take in the invalid 0xff, so the result ends before it, at two bytes, and not at the limit.
  EXPECT_EQ(TruncateUTF8("ab\xff" "cd", 4), "ab");
}

TEST(SanitizeRelativePathTest, RefusesEscapesAndCleansComponents) {
  struct Case {
    std::string in;
    std::string want;
    // An empty code marks a row that must be accepted.
    std::string want_code = "";
    std::string want_error = "";
  };
  const std::string kAbs = "不允许绝对路径、盘符或 UNC 路径";
  const std::string kEmpty = "路径包含空分量或相对跳转";
  // A backslash separates components just as a slash does. The checks on the whole path come first
  // and compare components exactly, so ".." is an escape. " .. " with its spaces passes them and
  // is refused later by the component cleaning, which is why that row has another code and
  // message. Empty components are refused rather than merged, even the one after a trailing slash.
  const Case cases[] = {
      {"a\\b/c.txt", "a/b/c.txt"},
      {" dir/con/b:c ", "dir/_con/b_c"},
      {"/etc/passwd", "", "BT_PATH_ESCAPE", kAbs},
      {"C:\\Windows", "", "BT_PATH_ESCAPE", kAbs},
      {"z:rel", "", "BT_PATH_ESCAPE", kAbs},
      {"\\\\server\\share", "", "BT_PATH_ESCAPE", kAbs},
      {"a//b", "", "BT_PATH_ESCAPE", kEmpty},
      {"a/./b", "", "BT_PATH_ESCAPE", kEmpty},
      {"a/../../b", "", "BT_PATH_ESCAPE", kEmpty},
      {"a/", "", "BT_PATH_ESCAPE", kEmpty},
      {"  ", "", "BT_INVALID_PATH", "文件路径为空"},
      {"a/ .. /b", "", "BT_INVALID_PATH", "路径分量为空或为相对跳转"},
  };
  for (const auto& c : cases) {
    auto got = SanitizeRelativePath(c.in);
    if (c.want_code.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.in;
    Refusal r = refusal(got.error());
    EXPECT_EQ(r.code, c.want_code) << c.in;
    EXPECT_EQ(r.message, c.want_error) << c.in;
  }
  EXPECT_EQ(refusal(SanitizeRelativePath("/x").error()).path, "/x");
}

TEST(ReserveRelativePathTest, CaseCollisionsGetSuffixesAndFolderClashesFail) {
  // One set of reservations runs through the whole test, so each expectation depends on the calls
  // before it and their order matters.
  PathReservations r;
  EXPECT_EQ(ReserveRelativePath("Movie/Clip.mkv", r).value(), "Movie/Clip.mkv");
  // Names are compared without regard to case, but the result keeps the spelling that was asked
  // for, here "movie" and ".MKV".
  EXPECT_EQ(ReserveRelativePath("movie/clip.MKV", r).value(), "movie/clip (1).MKV");
  // Both "clip.mkv" and "clip (1).mkv" are taken by now when case is ignored, so the count goes on
  // to 2.
  EXPECT_EQ(ReserveRelativePath("movie/clip.mkv", r).value(), "movie/clip (2).mkv");
  // A name that is another file's ".part" twin is taken.
  EXPECT_EQ(ReserveRelativePath("x", r).value(), "x");
  // Reserving "x" also took "x.part". The suffix goes before ".part" as before any other
  // extension.
  EXPECT_EQ(ReserveRelativePath("x.part", r).value(), "x (1).part");
  // A file where another file needs a folder, and the reverse.
  auto clash = ReserveRelativePath("MOVIE", r);
  // "Movie" became a folder with the first reservation. Unlike two files of one name, this clash
  // gets no suffix and fails.
  ASSERT_FALSE(clash);
  EXPECT_EQ(refusal(clash.error()).message, "文件路径与已有目录层级冲突");
  EXPECT_EQ(refusal(clash.error()).code, kErrPathConflict);
  auto below = ReserveRelativePath("x/inner.txt", r);
  ASSERT_FALSE(below);
  EXPECT_EQ(refusal(below.error()).message, "文件路径与已有目录层级冲突");
}

TEST(AddNumericSuffixTest, PlacesTheSuffix) {
  // The last argument says whether the name has an extension to keep at the end. Folders pass
  // false, so the dot in "folder.v2" does not split it.
  EXPECT_EQ(AddNumericSuffix("movie.mkv", 2, true), "movie (2).mkv");
  EXPECT_EQ(AddNumericSuffix("folder.v2", 2, false), "folder.v2 (2)");
  EXPECT_EQ(AddNumericSuffix("noext", 1, true), "noext (1)");
  // The only dot is the first character, so the whole name counts as extension and the suffix
  // lands in front of it.
  EXPECT_EQ(AddNumericSuffix(".bashrc", 1, true), " (1).bashrc");
  std::string long_stem(240, 's');
  // The result must still fit in 240 bytes: " (1)" and ".txt" take 4 each, which leaves 232 for
  // the stem.
  EXPECT_EQ(AddNumericSuffix(long_stem + ".txt", 1, true), std::string(232, 's') + " (1).txt");
  // An extension too long to keep is dropped.
  std::string long_ext = "a." + std::string(238, 'e');
  // The extension is a dot and 238 letters, 239 bytes. With the 4 of the suffix that makes 243,
  // over the limit before the stem has a single byte.
  EXPECT_EQ(AddNumericSuffix(long_ext, 1, true), "a (1)");
}

// Gives each test a save root one level below its temporary folder, so a test can also place
// things beside the root, outside what a task may own.
class PathTreeTest : public ::testing::Test {
 protected:
  std::string root() const { return tmp_.path() + "/save"; }
  void SetUp() override { ASSERT_TRUE(MakeDirs(root())); }
  qorv::testing::TempDir tmp_;
};

TEST_F(PathTreeTest, ValidateOwnedPath) {
  ASSERT_TRUE(MakeDirs(root() + "/real/sub"));
  ASSERT_TRUE(MakeDirs(tmp_.path() + "/outside"));
  // The links cover three positions: a folder inside the root that leads out, another name for the
  // root itself, and a link whose target does not exist.
  fs::create_symlink(tmp_.path() + "/outside", root() + "/linked");
  fs::create_symlink(root(), tmp_.path() + "/save-link");
  fs::create_symlink("/nowhere", root() + "/real/dangling");
  const std::string kOutside = "删除目标不在保存根目录内，或等于保存根目录";
  const std::string kLinked = "删除目标的父目录是符号链接或 reparse point";
  struct Case {
    std::string root, target;
    std::string want_error;  // "" accepts
    std::string want_path = "";
  };
  // The place of the target is judged first, with "." and ".." resolved. That is why "/../save2/x"
  // fails although its text starts with the root, and the error names the target as given. Then
  // the folders from the root down to the target's parent are checked for links, and the error
  // names the link that was found. The last component is exempt: "/linked" is accepted,
  // "/linked/x" is not. A root that is itself a link is refused.
  const Case cases[] = {
      {root(), root() + "/real/sub/file", ""},
      {root(), root() + "/missing/deeper/file", ""},  // parents not made yet
      {root(), root() + "/real/dangling", ""},        // the target itself may be a link
      {root(), root() + "/linked", ""},
      {root(), root(), kOutside, root()},
      {root(), root() + "/.", kOutside, root() + "/."},
      {root(), root() + "/../save2/x", kOutside, root() + "/../save2/x"},
      {root(), tmp_.path(), kOutside, tmp_.path()},
      {root(), root() + "/linked/x", kLinked, root() + "/linked"},
      {root(), root() + "/linked/a/b", kLinked, root() + "/linked"},
      {tmp_.path() + "/save-link", tmp_.path() + "/save-link/real/x", kLinked, tmp_.path() + "/save-link"},
  };
  for (const auto& c : cases) {
    auto st = ValidateOwnedPath(c.root, c.target);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.target << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.target;
    Refusal r = refusal(st.error());
    EXPECT_EQ(r.code, kErrPathEscape) << c.target;
    EXPECT_EQ(r.message, c.want_error) << c.target;
    EXPECT_EQ(r.path, c.want_path) << c.target;
  }
  // A file where a folder should be is no ownership answer.
  tmp_.Write("save/file", "x");
  // Looking up the parent "file/x" fails because "file" is no folder. That is reported as an
  // invalid path, not as an escape.
  auto through = ValidateOwnedPath(root(), root() + "/file/x/y");
  ASSERT_FALSE(through);
  EXPECT_EQ(refusal(through.error()).code, kErrInvalidPath);
  EXPECT_EQ(SecureJoin(root(), "a/./b").value(), root() + "/a/b");
  // Both arguments are normalised before the comparison, so a trailing slash on the root and a "."
  // in the target make no difference.
  EXPECT_EQ(OwnedRelativePath(root() + "/", root() + "/real/./sub/x").value(), "real/sub/x");
  // The same refusals hold as for a deletion target: the root itself and anything below a linked
  // folder.
  EXPECT_FALSE(OwnedRelativePath(root(), root()));
  EXPECT_FALSE(OwnedRelativePath(root(), root() + "/linked/x"));
  EXPECT_FALSE(SecureJoin(root(), "../x"));
}

TEST_F(PathTreeTest, ManifestPicksAFreeContentRoot) {
  ASSERT_TRUE(MakeDirs(root() + "/Show"));
  ASSERT_TRUE(MakeDirs(root() + "/Show (1)"));
  // "Show" and "Show (1)" exist, so the search for a free folder ends at "Show (2)".
  auto m = BuildPathManifest(root() + "/", "Show", true,
                             {{0, "s1/e1.mkv", 10, "high"}, {1, "S1/E1.mkv", 20, ""}, {2, "x/a:b", 0, "skip"}});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->SaveRoot, root());
  EXPECT_EQ(m->ContentRoot, root() + "/Show (2)");
  ASSERT_EQ(m->Files.size(), 3u);
  EXPECT_EQ(m->Files[0].RelativePath, "s1/e1.mkv");
  // The two names differ only in case, so the second file gets the suffix, while SourcePath below
  // keeps the name from the torrent.
  EXPECT_EQ(m->Files[1].RelativePath, "S1/E1 (1).mkv");
  EXPECT_EQ(m->Files[1].Priority, "normal");
  EXPECT_EQ(m->Files[1].SourcePath, "S1/E1.mkv");
  EXPECT_EQ(m->Files[2].RelativePath, "x/a_b");
  EXPECT_EQ(m->Manifest.Version, 1);
  EXPECT_EQ(m->Manifest.DataRoot, root());
  // A torrent with several files has one deletion target, its content folder. The list is copied
  // into a vector for the comparison.
  EXPECT_EQ(std::vector<std::string>(m->Manifest.DataPaths.begin(), m->Manifest.DataPaths.end()),
            std::vector<std::string>{root() + "/Show (2)"});
  EXPECT_TRUE(fs::is_empty(root() + "/Show"));  // nothing made on disk

  // A single file is taken by its ".part" twin alone; the suffix goes
  // before the extension.
  tmp_.Write("save/movie.mkv.part", "");
  auto single = BuildPathManifest(root(), "movie.mkv", false, {{0, "movie.mkv", 5, ""}});
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_EQ(single->ContentRoot, root() + "/movie (1).mkv");
  // With a single file the renamed content root is the file itself, so the relative path must
  // follow the new name.
  EXPECT_EQ(single->Files[0].RelativePath, "movie (1).mkv");
  // A single file lists its ".part" twin too. The extra parentheses keep the macro from splitting
  // at the comma inside the braces.
  EXPECT_EQ(std::vector<std::string>(single->Manifest.DataPaths.begin(), single->Manifest.DataPaths.end()),
            (std::vector<std::string>{root() + "/movie (1).mkv", root() + "/movie (1).mkv.part"}));
}

TEST_F(PathTreeTest, ManifestRefusals) {
  struct Case {
    std::string save_root, name;
    bool multi;
    std::vector<FileSpec> specs;
    std::string want_code, want_error;
  };
  // Each row breaks one rule. An empty priority is accepted as the default, but an unknown one is
  // refused rather than replaced.
  const Case cases[] = {
      {"  ", "n", true, {{0, "a", 1, ""}}, "BT_INVALID_PATH", "保存目录不能为空"},
      {root(), "..", true, {{0, "a", 1, ""}}, "BT_INVALID_PATH", "路径分量为空或为相对跳转"},
      {root(), "n", true, {}, "BT_INVALID_TASK", "torrent 不包含文件"},
      {root(), "n", false, {{0, "a", 1, ""}, {1, "b", 1, ""}}, "BT_INVALID_TASK", "单文件 torrent 必须只有一个文件条目"},
      {root(), "n", true, {{0, "a", -1, ""}}, "BT_INVALID_TASK", "文件大小不能为负数"},
      {root(), "n", true, {{0, "a", 1, "low"}}, "BT_INVALID_TASK", "未知文件优先级 \"low\""},
      {root(), "n", true, {{0, "../x", 1, ""}}, "BT_PATH_ESCAPE", "路径包含空分量或相对跳转"},
      {root(), "n", true, {{0, "d", 1, ""}, {1, "d/e", 1, ""}}, "BT_PATH_CONFLICT", "文件路径与已有目录层级冲突"},
  };
  for (const auto& c : cases) {
    auto m = BuildPathManifest(c.save_root, c.name, c.multi, c.specs);
    ASSERT_FALSE(m) << c.want_error;
    Refusal r = refusal(m.error());
    EXPECT_EQ(r.code, c.want_code) << c.want_error;
    EXPECT_EQ(r.message, c.want_error);
  }
  // A failing exists test names the path it tested.
  auto broken = BuildPathManifest(root(), "n", false, {{0, "n", 1, ""}},
                                  [](const std::string&) -> Result<bool> { return Fail(Error::New("io")); });
  // The exists test is passed in by the caller here. Its error has no code, so the manifest has to
  // add both code and path.
  ASSERT_FALSE(broken);
  EXPECT_EQ(refusal(broken.error()).code, kErrInvalidPath);
  EXPECT_EQ(refusal(broken.error()).path, root() + "/n");
  // Every name taken: a conflict, never an overwrite.
  auto full = BuildPathManifest(root(), "n", true, {{0, "a", 1, ""}},
                                [](const std::string&) -> Result<bool> { return true; });
  // This exists test reports every name as taken, so getting an answer at all shows that the
  // search for a suffix has an end.
  ASSERT_FALSE(full);
  EXPECT_EQ(refusal(full.error()).code, kErrPathConflict);
  EXPECT_EQ(refusal(full.error()).message, "无法生成唯一保存名称");
}

TEST_F(PathTreeTest, RelativeSaveRootIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  auto m = BuildPathManifest("save/./", "x", false, {{0, "x", 1, ""}});
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked. A failed assertion returns at once and would leave later tests in the temporary
  // folder.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->SaveRoot, root());
}

TEST_F(PathTreeTest, TaskDeleteManifestMustMatchTheTask) {
  Task t;
  t.ID = "bt_1";
  t.SaveRoot = root();
  t.ContentRoot = root() + "/movie.mkv";
  // The paths are written with a trailing slash and a "/./" on purpose: the comparison must work
  // on normalised paths.
  t.Manifest = {.Version = 1, .DataRoot = root() + "/", .DataPaths = {root() + "/movie.mkv", root() + "/./movie.mkv.part"}};
  // The unchanged task has to pass, or the refusals below would prove nothing about their changes.
  EXPECT_TRUE(ValidateTaskDeleteManifest(&t));
  struct Case {
    std::function<void(Task&)> change;
    std::string want_code, want_error;
  };
  // The expected targets come from the task, not the manifest: two for a single file (the file and
  // its ".part" twin), one for several files. Setting MultiFile alone therefore gives 2 against 1.
  // The row that puts the root in the list gets the ownership message, so that check comes before
  // the comparison with the expected path.
  const Case cases[] = {
      {[](Task& t) { t.Manifest.DataPaths.pop_back(); }, "BT_PATH_ESCAPE", "删除清单目标数量 1 与任务归属数量 2 不一致"},
      {[](Task& t) { t.Manifest.Version = 2; }, "BT_INVALID_PATH", "不支持的删除清单版本 2"},
      {[](Task& t) { t.Manifest.DataPaths.Reset(); }, "BT_INVALID_PATH", "删除清单没有数据路径"},
      {[&](Task& t) { t.Manifest.DataRoot = tmp_.path(); }, "BT_PATH_ESCAPE", "删除清单根目录与任务保存目录不一致"},
      {[&](Task& t) { t.Manifest.DataPaths[1] = root() + "/other"; }, "BT_PATH_ESCAPE",
       "删除目标与任务归属不一致，期望 \"" + root() + "/movie.mkv.part\""},
      {[&](Task& t) { t.Manifest.DataPaths[0] = root(); }, "BT_PATH_ESCAPE", "删除目标不在保存根目录内，或等于保存根目录"},
      {[&](Task& t) { t.MultiFile = true; }, "BT_PATH_ESCAPE", "删除清单目标数量 2 与任务归属数量 1 不一致"},
  };
  for (const auto& c : cases) {
    // Each change works on its own copy, so the changes do not add up.
    Task copy = t;
    c.change(copy);
    auto st = ValidateTaskDeleteManifest(&copy);
    ASSERT_FALSE(st) << c.want_error;
    EXPECT_EQ(refusal(st.error()).code, c.want_code);
    EXPECT_EQ(refusal(st.error()).message, c.want_error);
  }
  EXPECT_EQ(refusal(ValidateTaskDeleteManifest(nullptr).error()).message, "任务不能为空");
}

}  // namespace
}  // namespace qorv::torrent
