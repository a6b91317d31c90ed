// External sources from a launch's arguments: magnet links, file URIs and
// .torrent paths, against real files in a temporary folder (a link, a
// folder, a named pipe), and the classification of dropped files.

#include "ui/external_source.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "torrent/core/metainfo.h"
#include "ui/dropped_files.h"

namespace qorv::ui {
namespace {

const std::string kArgHash = "0123456789abcdef0123456789abcdef01234567";
const std::string kArgMagnet = "magnet:?xt=urn:btih:" + kArgHash;

// A folder with a regular .torrent file, a link to it, a folder and a
// named pipe that carry the extension, and a text file.
class SourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("a.torrent", "d4:infod4:name1:aee");
    dir_.Write("with blank.torrent", "x");
    dir_.Write("note.txt", "x");
    ASSERT_EQ(::symlink(dir_.File("a.torrent").c_str(), dir_.File("link.torrent").c_str()), 0);
    ASSERT_EQ(::mkdir(dir_.File("folder.torrent").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(dir_.File("pipe.torrent").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0700), 0);
    dir_.Write("sub/b.TORRENT", "x");
  }
  std::string path(const std::string& name) const { return dir_.File(name); }

  testing::TempDir dir_;
};

// What one argument gives: no source, a source, or an error entry whose
// text starts as given.
struct ArgCase {
  std::string arg;
  enum { kNone, kSource, kError } want;
  std::string kind_or_error_prefix;
  std::string value;  // for a source; "@" stands for the test folder
};

TEST_F(SourceFiles, OneArgumentTable) {
  const std::string d = dir_.path();
  const ArgCase cases[] = {
      {"", ArgCase::kNone, "", ""},
      {"   \t", ArgCase::kNone, "", ""},
      {"--autostart", ArgCase::kNone, "", ""},
      {"-CLI", ArgCase::kNone, "", ""},
      {"note.txt", ArgCase::kNone, "", ""},
      {"file://" + d + "/note.txt", ArgCase::kNone, "", ""},
      {"/nowhere/x.torrent.bak", ArgCase::kNone, "", ""},
      // Magnet links, the scheme in any case, trimmed; a placeholder
      // tracker is removed as the parser does.
      {"  " + kArgMagnet + "\n", ArgCase::kSource, "magnet", kArgMagnet},
      {"MAGNET:?xt=urn:btih:" + kArgHash, ArgCase::kSource, "magnet", "MAGNET:?xt=urn:btih:" + kArgHash},
      {"magnet:?dn=x", ArgCase::kError, "无效的 magnet 链接: BT_INVALID_MAGNET (parse_magnet): magnet 缺少 btih 或 btmh InfoHash", ""},
      // .torrent paths: absolute, relative to the launch's folder, cleaned,
      // extension in any case.
      {d + "/a.torrent", ArgCase::kSource, "torrent", "@/a.torrent"},
      {"a.torrent", ArgCase::kSource, "torrent", "@/a.torrent"},
      {"./sub/../sub//b.TORRENT", ArgCase::kSource, "torrent", "@/sub/b.TORRENT"},
      {"missing.torrent", ArgCase::kError, "无法访问 torrent 文件 \"" + d + "/missing.torrent\": lstat ", ""},
      {"link.torrent", ArgCase::kError, "torrent 来源必须是普通文件，不能是目录、链接、设备或管道: \"" + d + "/link.torrent\"", ""},
      {"folder.torrent", ArgCase::kError, "torrent 来源必须是普通文件，不能是目录、链接、设备或管道: ", ""},
      {"pipe.torrent", ArgCase::kError, "torrent 来源必须是普通文件，不能是目录、链接、设备或管道: ", ""},
      // file URIs: decoded, local hosts only.
      {"file://" + d + "/with%20blank.torrent", ArgCase::kSource, "torrent", "@/with blank.torrent"},
      {"FILE://localhost" + d + "/a.torrent", ArgCase::kSource, "torrent", "@/a.torrent"},
      {"file:" + d + "/a.torrent", ArgCase::kSource, "torrent", "@/a.torrent"},
      {"file://host.example" + d + "/a.torrent", ArgCase::kError, "无效的 torrent 文件 URI: 不接受远程 file URI", ""},
      {"file://user@localhost" + d + "/a.torrent", ArgCase::kError, "无效的 torrent 文件 URI: 只接受不含认证、查询参数或片段的 file URI", ""},
      {"file://" + d + "/a.torrent?x=1", ArgCase::kError, "无效的 torrent 文件 URI: 只接受不含认证、查询参数或片段的 file URI", ""},
      {"file://" + d + "/a.torrent#top", ArgCase::kError, "无效的 torrent 文件 URI: 只接受不含认证、查询参数或片段的 file URI", ""},
      {"file:a.torrent", ArgCase::kError, "无效的 torrent 文件 URI: 只接受不含认证、查询参数或片段的 file URI", ""},
      {"file:///x%00.torrent", ArgCase::kError, "无效的 torrent 文件 URI: file URI 未包含有效本地路径", ""},
      {"file:///x%zz.torrent", ArgCase::kError, "无效的 torrent 文件 URI: parse \"file:///x%zz.torrent\": invalid URL escape \"%zz\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = ParseExternalBTSourceArg(c.arg, d);
    switch (c.want) {
      case ArgCase::kNone:
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_FALSE(got->has_value());
        break;
      case ArgCase::kSource: {
        ASSERT_TRUE(got) << got.error().Message();
        ASSERT_TRUE(got->has_value());
        std::string want_value = c.value;
        if (want_value.starts_with("@")) want_value = d + want_value.substr(1);
        EXPECT_EQ((*got)->kind, c.kind_or_error_prefix);
        EXPECT_EQ((*got)->value, want_value);
        EXPECT_TRUE((*got)->error.empty());
        break;
      }
      case ArgCase::kError:
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Message().starts_with(c.kind_or_error_prefix)) << got.error().Message();
        break;
    }
  }
}

TEST_F(SourceFiles, RelativePathResolvesAgainstTheLaunchesOwnFolder) {
  // The running instance's folder is not the second launch's: the path is
  // found only under the folder the launch was made in.
  char own[4096];
  ASSERT_NE(::getcwd(own, sizeof(own)), nullptr);
  ASSERT_NE(std::string(own), dir_.path());
  auto got = ParseExternalBTSourceArgs({"sub/b.TORRENT"}, dir_.path());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->value, path("sub/b.TORRENT"));
  // With no folder given, the process's own is used.
  auto own_folder = ParseExternalBTSourceArgs({"sub/b.TORRENT"}, "");
  ASSERT_FALSE(own_folder);
  EXPECT_TRUE(own_folder.error().Message().starts_with("无法访问 torrent 文件 \"" + std::string(own) + "/sub/b.TORRENT\""));
}

TEST_F(SourceFiles, ArgumentListTakesOneSource) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" none, "ok:<value>", or the error text's start
  } cases[] = {
      {{}, ""},
      {{"--debug", "word", "x.txt"}, ""},
      {{"--autostart", kArgMagnet}, "ok:" + kArgMagnet},
      {{kArgMagnet, "a.torrent"}, "一次只能打开一个 magnet 或 .torrent 文件"},
      {{"a.torrent", "sub/b.TORRENT"}, "一次只能打开一个 magnet 或 .torrent 文件"},
      // The first error ends the parse, also after a source.
      {{kArgMagnet, "link.torrent", "a.torrent"}, "torrent 来源必须是普通文件"},
      {{"magnet:?", kArgMagnet}, "无效的 magnet 链接: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = ParseExternalBTSourceArgs(c.args, dir_.path());
    if (c.want.empty()) {
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->has_value());
    } else if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(got && got->has_value());
      EXPECT_EQ((*got)->value, c.want.substr(3));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

TEST_F(SourceFiles, LaterOpenRefusesWhatWasSwappedInAfterTheCheck) {
  // Checked by name when the launch came in...
  ASSERT_TRUE(ParseExternalBTSourceArg("a.torrent", dir_.path()));
  dir_.Write("real.torrent", "d4:infod4:name1:aee");
  // ...then replaced by a link, or by a named pipe (whose open would
  // block the inspection for good).
  ASSERT_EQ(::unlink(path("a.torrent").c_str()), 0);
  ASSERT_EQ(::symlink(path("real.torrent").c_str(), path("a.torrent").c_str()), 0);
  const std::string refused = "torrent 来源必须是普通文件，不能是目录、链接、设备或管道: ";
  for (const char* name : {"a.torrent", "pipe.torrent", "folder.torrent"}) {
    auto read = torrent::ParseTorrentFile(path(name));
    ASSERT_FALSE(read) << name;
    EXPECT_NE(read.error().Message().find(refused + "\"" + path(name) + "\""), std::string::npos)
        << read.error().Message();
  }
  // A regular file is read (and then judged by its content).
  auto plain = torrent::ParseTorrentFile(path("real.torrent"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message().find(refused), std::string::npos) << plain.error().Message();
}

TEST(ExternalBTTorrentPath, NameChecksBeforeTheFile) {
  EXPECT_EQ(ValidateExternalBTTorrentPath(std::string("/x\0y.torrent", 12), "/").error().Message(), "torrent 文件路径包含 NUL");
  EXPECT_EQ(ValidateExternalBTTorrentPath("/tmp/a.torrent/..", "/").error().Message(), "外部 BT 文件扩展名必须为 .torrent");
}

TEST(ExternalBTLaunchJson, EmptyKeysAreLeftOut) {
  EXPECT_EQ(ToJson(ExternalBTLaunch{.error = "e"}).dump(), R"({"error":"e"})");
  EXPECT_EQ(ToJson(ExternalBTLaunch{.kind = "magnet", .value = "m", .delivery_id = "2"}).dump(),
            R"({"kind":"magnet","value":"m","delivery_id":"2"})");
}

TEST_F(SourceFiles, DroppedFilesTable) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> accepted;
    int unsupported;
  } cases[] = {
      {{path("a.torrent"), path("note.txt"), "a.torrent"}, {path("a.torrent")}, 2},
      {{path("folder.torrent"), path("note.txt")}, {}, 2},
      {{"", "  ", " " + dir_.path() + "//sub/./b.TORRENT "}, {path("sub/b.TORRENT")}, 0},
      {{path("link.torrent"), path("pipe.torrent"), path("gone.torrent")}, {}, 3},
  };
  for (const auto& c : cases) {
    auto got = ClassifyDroppedTaskFiles(c.paths);
    EXPECT_EQ(got.torrent_files, c.accepted);
    EXPECT_EQ(got.unsupported_count, c.unsupported);
  }
  EXPECT_EQ(ToJson(ClassifyDroppedTaskFiles({path("note.txt")})).dump(), R"({"torrent_files":[],"unsupported_count":1})");
}

}  // namespace
}  // namespace qorv::ui
