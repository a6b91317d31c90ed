#include "config/data_dir.h"

#include <cstdlib>

#include "base/file_util.h"
#include "base/logger.h"

namespace qorv::config {

namespace {
constexpr const char* kAppFolderName = "Qorv";
constexpr mode_t kDataDirMode = 0755;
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
  if (auto st = MakeDirs(dir, kDataDirMode); !st) {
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
