#pragma once
// BitTorrent tasks in aria2's status-record form: the aria2 status of a
// task status, and the record with the BitTorrent keys ("bittorrent",
// "infoHash", "numSeeders", "seeder", one file entry per torrent file with
// its selection).
//
// Pure functions over a task copy; callable from any thread.

#include <string_view>

#include "base/json.h"
#include "torrent/core/task.h"

namespace qorv::remote {

// "active", "waiting", "paused", "complete", "removed" or "error".
std::string_view aria2BTStatusName(std::string_view task_status);
// The status record of a BitTorrent task (keys in byte order, scalars as
// texts).
Json aria2BTStatus(const torrent::Task& task);

}  // namespace qorv::remote
