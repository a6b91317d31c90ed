#include "config/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/file_util.h"
#include "base/logger.h"

namespace qorv::config {

namespace {
constexpr const char* kAppFolderName = "Qorv";
// The data folder holds the settings file with its access tokens and the
// task database: only its owner may list or enter it. Missing parents (the
// user's configuration folder) are ordinary folders.
constexpr mode_t kDataDirMode = 0700;
constexpr mode_t kParentDirMode = 0755;
}  // namespace

namespace detail {

Result<std::string> userConfigDir(const char* xdg_config_home, const char* home) {
  if (xdg_config_home && xdg_config_home[0] == '/') return std::string(xdg_config_home);
  if (home && home[0] != '\0') return JoinPath(home, ".config");
  return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

std::string resolveDataDir(const Result<std::string>& config_dir) {
  if (!config_dir) {
    Logf("[Config] 获取用户配置目录失败，回退到运行目录: {}", config_dir.error());
    return ".";
  }
  std::string dir = JoinPath(*config_dir, kAppFolderName);
  // An existing folder keeps its mode: it may be shared on purpose.
  Status st = MakeDirs(*config_dir, kParentDirMode);
  if (st && ::mkdir(dir.c_str(), kDataDirMode) != 0 && errno != EEXIST) {
    st = Fail(Error::FromErrno(errno, "mkdir " + dir));
  }
  if (st && !IsDirectory(dir)) st = Fail(Error::FromErrno(ENOTDIR, "mkdir " + dir));
  if (!st) {
    Logf("[Config] 创建数据目录失败，回退到运行目录: {}", st.error());
    return ".";
  }
  return dir;
}

}  // namespace detail

std::string DataDir() {
  // Thread-safe one-time initialisation; later calls touch nothing.
  static const std::string dir = detail::resolveDataDir(
      detail::userConfigDir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
  return dir;
}

std::string SettingsFilePath() { return JoinPath(DataDir(), kSettingsFileName); }

}  // namespace qorv::config
