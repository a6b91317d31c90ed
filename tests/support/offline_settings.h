#pragma once
// Test data folders for a DownloadManager: the default settings subscribe
// to public tracker lists, which a test must never download. Call before
// the manager is built; it keeps whatever else the folder's settings file
// holds.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "config/app_settings.h"

namespace qorv::testing {

inline void KeepTrackerListsOffline(const std::string& data_dir) {
  const std::filesystem::path path = std::filesystem::path(data_dir) / "qorv_settings.json";
  // A missing file becomes the full defaults: a partial one would leave
  // every other key at its zero value.
  Json settings = config::ToJson(config::DefaultSettings());
  if (std::filesystem::exists(path)) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    settings = Json::parse(text.str(), nullptr, false);
    // A test of a broken settings file keeps it broken.
    if (!settings.is_object()) return;
  }
  settings["bt_settings"]["tracker_subscriptions_enabled"] = false;
  std::ofstream(path) << settings.dump();
}

}  // namespace qorv::testing
