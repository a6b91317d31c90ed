#pragma once
// The BitTorrent options of "aria2.addUri" (magnet links) and
// "aria2.addTorrent": the file choice of "select-file", the seeding limits,
// the piece order and the save folder, turned into the fields of the task
// manager's AddTaskRequest.
//
// Pure functions over the options object, the settings and the preview's
// file list; callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/app_settings.h"
#include "torrent/core/records.h"
#include "torrent/core/task.h"

namespace qorv::remote {

// Parses a "select-file" text ("1-3,5") against the preview's file list
// (padding entries count as positions): one entry per file, in the list's
// order, "normal" for a chosen position and "skip" for the rest.
Result<torrent::NullableList<torrent::FileSelection>> parseAria2FileSelection(
    std::string_view text, const std::vector<torrent::File>& files);
// The file choice of the options: absent (every file keeps the preview's
// priority) when "select-file" is missing, null or blank.
Result<torrent::NullableList<torrent::FileSelection>> btSelectionsFromAria2(
    const Json& options, const std::vector<torrent::File>& files);
// The seed policy of "seed-ratio", "seed-time" (minutes) and
// "seed-after-download" over the settings' defaults; none when no seed
// option is given.
Result<std::optional<torrent::SeedPolicy>> btSeedPolicyFromAria2(const config::AppSettings& settings,
                                                                  const Json& options);
// Whether pieces download in order: "bt-sequential-download" or
// "sequential", else "stream-piece-selector" ("inorder").
Result<bool> btSequentialFromAria2(const Json& options);
// The first non-empty, trimmed of: the "dir" option, the BitTorrent save
// folder and the general save folder of the settings. Empty when all are.
std::string btSaveRootFromAria2(const config::AppSettings& settings, const Json& options);

}  // namespace qorv::remote
