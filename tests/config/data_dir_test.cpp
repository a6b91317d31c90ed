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

TEST(DataDirTest, CreatesQorvFolderWithParents) {
  qorv::testing::TempDir tmp;
  std::string dir = detail::resolveDataDir(tmp.File("a/b"));
  EXPECT_EQ(dir, tmp.File("a/b/Qorv"));
  EXPECT_TRUE(IsDirectory(dir));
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
