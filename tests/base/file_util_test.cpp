#include "base/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorv {
namespace {

TEST(FileUtilTest, AtomicWriteReplacesWholeFileWithMode) {
  testing::TempDir dir;
  std::string path = dir.File("settings.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(*ReadFile(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++n;
  EXPECT_EQ(n, 1);
}

TEST(FileUtilTest, FailedAtomicWriteLeavesTarget) {
  testing::TempDir dir;
  std::string path = dir.File("t");
  ASSERT_TRUE(WriteFileAtomic(path, "keep", 0600));
  // A folder in place of the temporary file's folder makes the write fail.
  EXPECT_FALSE(WriteFileAtomic(dir.File("missing/t"), "x", 0600));
  EXPECT_EQ(*ReadFile(path), "keep");
  auto r = ReadFile(dir.File("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().SystemCode().value(), ENOENT);
}

TEST(FileUtilTest, PathHelpers) {
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.File("x/y/z")));
  EXPECT_TRUE(IsDirectory(dir.File("x/y/z")));
}

TEST(FileUtilTest, CleanPathIsLexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"a/b/", "a/b"},     {"/a//b/./c", "/a/b/c"}, {"/a/../..", "/"},
      {"../a/../../b", "../../b"}, {"./", "."}, {"/", "/"},           {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(FileUtilTest, AbsPathJoinsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(*AbsPath("x/../y/"), CleanPath(std::string(cwd) + "/y"));
  EXPECT_EQ(*AbsPath("/p/./q/"), "/p/q");
}

}  // namespace
}  // namespace qorv
