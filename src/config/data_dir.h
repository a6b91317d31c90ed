#pragma once
// The per-user data folder, which holds the settings file, the task
// database and the BitTorrent folder. Worked out once per process; safe to
// call from any thread.

#include <string>

#include "base/error.h"

namespace qorv::config {

// The user's configuration folder joined with "Qorv", created on the first
// call (mode 0700, its missing parents 0755; an existing folder keeps its
// mode); "." for the rest of the process when the folder cannot be found or
// made (a "[Config]" line is logged).
std::string DataDir();

// DataDir() joined with "qorv_settings.json".
std::string SettingsFilePath();

// The settings file's name inside the data folder.
inline constexpr const char* kSettingsFileName = "qorv_settings.json";

namespace detail {
// The per-user configuration folder from the given environment values (any
// may be null): $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config. Relative XDG paths are ignored, as the XDG base-directory
// rules ask.
Result<std::string> userConfigDir(const char* xdg_config_home, const char* home);
// The data folder below `config_dir` (created), or "." with a logged reason.
std::string resolveDataDir(const Result<std::string>& config_dir);
}  // namespace detail

}  // namespace qorv::config
