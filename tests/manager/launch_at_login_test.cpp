/*
 * Checks that turning launch at login on and off writes and removes the right autostart entry.
 * FakeEnv supplies the variables and the executable path, LaunchAtLogin turns them into an entry
 * path and an Exec line, and the tests compare the resulting file byte for byte. The last test
 * uses the system environment instead. Real files are kept to temporary directories.
 */
#include "manager/launch_at_login.h"

#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "support/temp_dir.h"

namespace qorv::manager {
namespace {

// An environment whose variables and executable the test sets.
struct FakeEnv {
  // A name absent from the map reads as unset, which differs from a name set to an empty string.
  std::map<std::string, std::string> vars;
  Result<std::string> exe = std::string("/opt/qorv/bin/qorv");

  // Both lambdas hold this, so the FakeEnv must outlive the LaunchEnvironment and the
  // LaunchAtLogin built from it.
  LaunchEnvironment Get() {
    return {[this](const char* name) -> std::optional<std::string> {
              auto it = vars.find(name);
              if (it == vars.end()) return std::nullopt;
              return it->second;
            },
            [this] { return exe; }};
  }
};

std::string entryWithExec(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Qorv\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

TEST(LaunchAtLoginTest, EnableWritesExactEntryUnderXdgConfigHome) {
  qorv::testing::TempDir dir;
  FakeEnv env;
  env.vars["XDG_CONFIG_HOME"] = dir.File("cfg");
  env.vars["HOME"] = dir.File("home");
  env.exe = dir.path() + "/My Apps/./q&r 100%/\"x\"//qorv";
  LaunchAtLogin launch(env.Get());

  ASSERT_TRUE(launch.Apply(true)) << "first enable";
  std::string path = dir.File("cfg/autostart/com.ondrel.qorvgo.autostart.desktop");
  // Cleaning drops "./" and the doubled slash, and the percent sign is doubled. Both quotes in the
  // path gain two backslashes in the file: one level for the quoted argument, one for the
  // desktop-entry string.
  std::string want = entryWithExec("\"" + dir.path() + "/My Apps/q&r 100%%/\\\\\"x\\\\\"/qorv\" --autostart");
  EXPECT_EQ(ReadFile(path).value_or("<missing>"), want);

  ASSERT_TRUE(launch.Apply(true)) << "second enable";
  EXPECT_EQ(ReadFile(path).value_or("<missing>"), want);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(PathExists(dir.File("home/.config"))) << "XDG_CONFIG_HOME wins over HOME";

  ASSERT_TRUE(launch.Apply(false));
  EXPECT_FALSE(PathExists(path));
  EXPECT_TRUE(launch.Apply(false)) << "removing a missing entry succeeds";
}

TEST(LaunchAtLoginTest, ConfigFolderFallsBackToHome) {
  qorv::testing::TempDir dir;
  std::string want = dir.File("home/.config/autostart/com.ondrel.qorvgo.autostart.desktop");
  // Empty and relative values must act like an unset variable: all three give the folder under
  // HOME.
  for (const char* xdg : {static_cast<const char*>(""), "relative/cfg", static_cast<const char*>(nullptr)}) {
    FakeEnv env;
    env.vars["HOME"] = dir.File("home");
    if (xdg != nullptr) env.vars["XDG_CONFIG_HOME"] = xdg;
    LaunchAtLogin launch(env.Get());
    auto options = launch.ResolveOptions();
    ASSERT_TRUE(options);
    EXPECT_EQ(launch.EntryPath(*options).value_or(""), want) << (xdg ? xdg : "unset");
  }
  // With neither variable set, even disabling fails, because the entry to remove cannot be
  // located.
  FakeEnv no_home;
  auto err = LaunchAtLogin(no_home.Get()).Apply(false);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("获取用户配置目录失败: ")) << err.error().Message();
}

TEST(LaunchAtLoginTest, ExecArgumentQuoting) {
  struct Case {
    std::string arg, want;
  };
  // A percent sign is doubled but does not force quotes. One backslash becomes four: two from the
  // argument quoting, doubled again by the string escaping.
  const Case cases[] = {
      {"/usr/bin/qorv", "/usr/bin/qorv"},
      {"--autostart", "--autostart"},
      {"/a b/qorv", "\"/a b/qorv\""},
      {"/50%/qorv", "/50%%/qorv"},
      {"/a$b/q`x`", "\"/a\\\\$b/q\\\\`x\\\\`\""},
      {"/back\\slash", "\"/back\\\\\\\\slash\""},
      {"/it's;(x)", "\"/it's;(x)\""},
      {"/中文/下载器", "/中文/下载器"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteExecArgument(c.arg).value_or("<refused>"), c.want) << c.arg;
}

TEST(LaunchAtLoginTest, UnwritablePathIsRefusedBeforeTouchingDisk) {
  // The newline would start a second line in the entry; the others hold a tab, a DEL byte and
  // bytes that are not UTF-8.
  for (std::string bad : {"/opt/q\nX-Forged=1/qorv", "/opt/q\tx", "/opt/\x7f", "/opt/\xff\xfe"}) {
    qorv::testing::TempDir dir;
    FakeEnv env;
    env.vars["XDG_CONFIG_HOME"] = dir.File("cfg");
    env.exe = bad;
    auto st = LaunchAtLogin(env.Get()).Apply(true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("写入自启动文件失败: ")) << st.error().Message();
    EXPECT_FALSE(PathExists(dir.File("cfg/autostart")));
  }
}

TEST(LaunchAtLoginTest, ExecutableFailureFailsBothRoads) {
  FakeEnv env;
  env.vars["HOME"] = "/nonexistent-home";
  env.exe = Fail(Error::New("no such link"));
  // Disabling resolves the executable too, so it fails with the same message.
  for (bool enabled : {true, false}) {
    auto st = LaunchAtLogin(env.Get()).Apply(enabled);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "解析当前可执行文件路径失败: no such link");
  }
}

TEST(LaunchAtLoginTest, SystemEnvironmentReportsThisProgram) {
  auto exe = SystemLaunchEnvironment().executable();
  ASSERT_TRUE(exe);
  if (::getenv("APPIMAGE") == nullptr) {
    struct stat a{}, b{};
    ASSERT_EQ(::stat(exe->c_str(), &a), 0);
    ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
    // Inodes are compared because the two paths may be spelled differently.
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
}

}  // namespace
}  // namespace qorv::manager
