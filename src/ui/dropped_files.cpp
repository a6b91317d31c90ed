/*
 * Sorts dropped paths into usable .torrent files, kept in drop order with repeats, and a count of
 * the others, then builds the JSON payload from both.
 */
#include "ui/dropped_files.h"

#include "base/quote.h"
#include "ui/external_source.h"

namespace qorv::ui {

DroppedTaskFiles ClassifyDroppedTaskFiles(const std::vector<std::string>& paths) {
  DroppedTaskFiles out;
  for (const std::string& raw : paths) {
    std::string_view path = TrimSpace(raw);
    if (path.empty()) continue;
    // Relative paths are refused here because the validator, given an empty base, would join them
    // to the working directory.
    if (path.front() != '/') {
      ++out.unsupported_count;
      continue;
    }
    auto valid = ValidateExternalBTTorrentPath(path, "");
    if (valid) {
      out.torrent_files.push_back(std::move(*valid));
    } else {
      ++out.unsupported_count;
    }
  }
  return out;
}

Json ToJson(const DroppedTaskFiles& dropped) {
  Json j = Json::object();
  j["torrent_files"] = Json::array();
  for (const auto& p : dropped.torrent_files) j["torrent_files"].push_back(p);
  j["unsupported_count"] = dropped.unsupported_count;
  return j;
}

}  // namespace qorv::ui
