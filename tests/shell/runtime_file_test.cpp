/*
 * Runs WriteRuntimeFile against a real folder and judges it by what is on disk afterwards. The
 * fixture points XDG_RUNTIME_DIR at a fresh 0700 folder before a test and clears it afterwards,
 * since the environment is shared by the whole process. Names() lists that folder, so a test can
 * show that nothing extra was left or that a refused write created nothing.
 */
#include "shell/runtime_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorv::shell {
namespace {

class RuntimeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = dir_.path() + "/run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(runtime_)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting lets a test compare the list with a literal
    // one.
    std::sort(names.begin(), names.end());
    return names;
  }

  qorv::testing::TempDir dir_;
  std::string runtime_;
};

TEST_F(RuntimeFileTest, WritesAPrivateFileAndReplacesAnOldOneWhole) {
  auto first = WriteRuntimeFile("qorv-icon.svg", "<svg>old</svg>");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, runtime_ + "/qorv-icon.svg");
  auto second = WriteRuntimeFile("qorv-icon.svg", "<svg>new</svg>");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(dir_.Read("run/qorv-icon.svg"), "<svg>new</svg>");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(Names(), std::vector<std::string>{"qorv-icon.svg"});
}

// A link planted at the name (pointing at a file the attacker wants
// overwritten) is replaced; its target is untouched.
TEST_F(RuntimeFileTest, ALinkInThePlaceIsReplacedNotFollowed) {
  dir_.Write("victim", "keep");
  ASSERT_EQ(::symlink(dir_.File("victim").c_str(), (runtime_ + "/qorv-icon.svg").c_str()), 0);
  auto path = WriteRuntimeFile("qorv-icon.svg", "icon");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(dir_.Read("victim"), "keep");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link left in place and report the regular
  // file behind it.
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(dir_.Read("run/qorv-icon.svg"), "icon");
}

TEST_F(RuntimeFileTest, NamesThatLeaveTheFolderAreRefused) {
  for (const char* name : {"", ".", "..", "../escape", "a/b", "/etc/x"}) {
    auto path = WriteRuntimeFile(name, "x");
    EXPECT_FALSE(path) << name;
  }
  EXPECT_TRUE(Names().empty());
  // From run/, "../escape" would land in the parent folder, which Names() does not list.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("escape")));
}

// A runtime folder others may write to is not used: the file goes to our
// own private folder instead.
TEST_F(RuntimeFileTest, ASharedRuntimeFolderIsPassedOver) {
  const std::string tmp = dir_.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_EQ(::chmod(runtime_.c_str(), 0777), 0);
  // TMPDIR is cleared right after this call, before an assertion can leave the test, because
  // TearDown clears only XDG_RUNTIME_DIR.
  auto path = WriteRuntimeFile("qorv-icon.svg", "x");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(Names().empty());
  // For effective user id 1000 this is tmp/qorv-1000.
  const std::string own = tmp + "/qorv-" + std::to_string(::geteuid());
  EXPECT_EQ(*path, own + "/qorv-icon.svg");
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace qorv::shell
