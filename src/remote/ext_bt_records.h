#pragma once
// The BitTorrent records of the extension API: the task summary (also the
// payload of the UI's bt_task_updated event) and the preview record.
// Stateless; callable from any thread.

#include "base/json.h"
#include "remote/ext_backend.h"
#include "torrent/core/records.h"
#include "torrent/core/task.h"

namespace qorv::remote {

// The short form of a task: counters clamped at 0 (the checking progress
// to 0..100), speeds that are negative or not finite as 0, progress from
// the selected bytes (capped at 100, 0 without a selected size).
Json ExtBTTaskSummary(const torrent::Task& task);
// {"preview": {token, expires_at, metadata}}.
Json ExtBTPreviewRecord(const ExtBTPreview& preview);

// A new task's file selection against its preview: every index a preview
// file and chosen once, every file that is not padding chosen (with "skip"
// for the unwanted ones); priorities are the task manager's to check.
// Errors are coded, operation "validate_extension_bt_files".
Status ValidateExtensionBTFileCoverage(const torrent::NullableList<torrent::FileSelection>& selection,
                                       const torrent::Metadata& meta);

}  // namespace qorv::remote
