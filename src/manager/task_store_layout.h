#pragma once
// What the task database (LmdbTaskStore, lmdb_task_store.h) looks like on
// disk. One LMDB file (qorv_tasks.db in the data folder, mode 0600,
// MDB_NOSUBDIR; LMDB keeps its reader table beside it in "<file>-lock")
// with three named databases used as buckets:
//
//   tasks        HTTP/FTP task id -> compact JSON of one DownloadTask
//                snapshot (chunks and configuration embedded)
//   chunks       "<task id>/<chunk id>" -> compact JSON of one Chunk;
//                nothing in the running system writes it, deleting a task
//                clears its keys
//   bt_tasks_v1  BitTorrent task id -> compact JSON of one BitTorrent task
//                record
//
// Stored values are written whole, never patched; DO NOT CHANGE the key
// forms or bucket names, older files rely on them. The task journal lies
// beside the file as "<file>-journal". The functions below are defined
// with the store (lmdb_task_store.cpp).

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace qorv::manager {

// Bucket names of the task database.
inline constexpr const char* kTasksBucket = "tasks";
inline constexpr const char* kChunksBucket = "chunks";
inline constexpr const char* kBTTasksBucket = "bt_tasks_v1";
// The database file's name inside the data folder.
inline constexpr const char* kTaskStoreFileName = "qorv_tasks.db";
// Free space the store leaves on its volume: writes stop below it.
inline constexpr int64_t kTaskStoreFreeSpaceReserve = int64_t{4} << 20;

// The task journal of the database file `store_path`.
std::string TaskJournalPath(const std::string& store_path);

// Compact JSON of a record as stored. Invalid UTF-8 becomes U+FFFD.
Result<std::string> EncodeCompact(const Json& j);

}  // namespace qorv::manager
