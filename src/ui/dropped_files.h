#pragma once
// Files dropped on the main window: which of them are .torrent files the
// BitTorrent dialog can open. The same checks as an external source's path
// (external_source.h), without a base folder: a drop carries absolute
// paths only. Pure apart from the lstat; safe from any thread.

#include <string>
#include <vector>

#include "base/json.h"

namespace qorv::ui {

// The payload of "task_source_files_dropped".
struct DroppedTaskFiles {
  std::vector<std::string> torrent_files;  // cleaned absolute paths of regular .torrent files
  int unsupported_count = 0;               // the other non-empty entries
  bool operator==(const DroppedTaskFiles&) const = default;
};

// Blank entries are skipped without being counted.
DroppedTaskFiles ClassifyDroppedTaskFiles(const std::vector<std::string>& paths);
// torrent_files is always a list, never null.
Json ToJson(const DroppedTaskFiles& dropped);

}  // namespace qorv::ui
