#pragma once
// The short form of a BitTorrent task that the UI event bt_task_updated
// and the extension API send: identity, status, counters clamped to what a
// display can show, and progress in percent. Pure.

#include "base/json.h"
#include "torrent/core/task.h"

namespace qorv::manager {

// Keys in order: id, task_type, source_type, discovery_mode, name, status,
// selected_completed, selected_size, progress, checking_progress,
// download_speed, upload_speed, uploaded, peer_count, seed_count, private,
// sequential, error_code and error_message (left out when empty),
// created_time, updated_time.
Json BTTaskSummaryJson(const torrent::Task& task);

}  // namespace qorv::manager
