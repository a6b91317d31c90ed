#include "config/data_dir.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "support/temp_dir.h"

namespace qorv::config {
namespace {

TEST(DataDirTest, UserConfigDirPrefersAbsoluteXdg) {
  EXPECT_EQ(*detail::userConfigDir("/x/cfg", "/home/u"), "/x/cfg");
  EXPECT_EQ(*detail::userConfigDir("relative/cfg", "/home/u"), "/home/u/.config");
  EXPECT_EQ(*detail::userConfigDir("", "/home/u"), "/home/u/.config");
  EXPECT_EQ(*detail::userConfigDir(nullptr, "/home/u"), "/home/u/.config");
  EXPECT_FALSE(detail::userConfigDir(nullptr, nullptr));
  EXPECT_FALSE(detail::userConfigDir("", ""));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// The folder holds the settings file with its tokens: a new one is the
// owner's alone, whatever the umask lets through; its new parents are
// ordinary folders, and a folder that already exists keeps its mode.
TEST(DataDirTest, CreatesAPrivateQorvFolderWithOrdinaryParents) {
  qorv::testing::TempDir tmp;
  const mode_t old_umask = ::umask(0);
  std::string dir = detail::resolveDataDir(tmp.File("a/b"));
  EXPECT_EQ(dir, tmp.File("a/b/Qorv"));
  EXPECT_TRUE(IsDirectory(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp.File("a/b")), 0755u);
  EXPECT_EQ(modeOf(tmp.File("a")), 0755u);

  ASSERT_TRUE(MakeDirs(tmp.File("shared/Qorv"), 0750));
  ::chmod(tmp.File("shared/Qorv").c_str(), 0750);
  EXPECT_EQ(detail::resolveDataDir(tmp.File("shared")), tmp.File("shared/Qorv"));
  EXPECT_EQ(modeOf(tmp.File("shared/Qorv")), 0750u);
  ::umask(old_umask);
}

TEST(DataDirTest, AFileInPlaceOfTheQorvFolderFallsBack) {
  qorv::testing::TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp.File("cfg")));
  tmp.Write("cfg/Qorv", "x");
  LogCapture logs;
  EXPECT_EQ(detail::resolveDataDir(tmp.File("cfg")), ".");
  EXPECT_TRUE(logs.Contains("[Config] 创建数据目录失败，回退到运行目录: "));
}

TEST(DataDirTest, FallsBackToWorkingDirectory) {
  qorv::testing::TempDir tmp;
  tmp.Write("file", "x");
  LogCapture logs;
  // A file where the configuration folder should be: the folder cannot be made.
  EXPECT_EQ(detail::resolveDataDir(tmp.File("file")), ".");
  EXPECT_TRUE(logs.Contains("[Config] 创建数据目录失败，回退到运行目录: "));
  EXPECT_EQ(detail::resolveDataDir(Fail(Error::New("no home"))), ".");
  EXPECT_TRUE(logs.Contains("[Config] 获取用户配置目录失败，回退到运行目录: no home"));
}

TEST(DataDirTest, WorkedOutOnceFromTheEnvironment) {
  // Each test runs in its own process, so this is the first call here.
  qorv::testing::TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(DataDir(), tmp.File("Qorv"));
  EXPECT_EQ(SettingsFilePath(), tmp.File("Qorv/qorv_settings.json"));
  ::setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
  EXPECT_EQ(DataDir(), tmp.File("Qorv"));
}

}  // namespace
}  // namespace qorv::config
