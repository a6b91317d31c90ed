#pragma once
// Storage failures as libtorrent receives them.
//
// libtorrent only needs to know that a disk job failed, on which file and in
// which kind of operation: it then raises a file_error_alert and pauses the
// torrent with the error. The full coded Error has already gone to the
// task's failure reporter by then (the store reports its own failures), so
// what crosses into libtorrent is a small code of our own "bt_storage"
// category, derived from the BT_ code, plus a file index that is always a
// real file of the torrent. Stateless; safe from any thread.

#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/units.hpp>

#include "base/error.h"

namespace qorv::torrent {

// Values of the "bt_storage" category. Seen in libtorrent's alerts and
// logs; never renumber.
enum class BtStorageErrc : int {
  kStorage = 1,      // any storage failure (BT_STORAGE_ERROR and the rest)
  kInvalidPath = 2,  // BT_INVALID_PATH
  kPathEscape = 3,   // BT_PATH_ESCAPE
  // The metadata-only storage of torrents no task registered.
  kMetadataWriteRefused = 4,  // "metadata inspector 禁止写入分片数据"
  kMetadataMarkRefused = 5,   // "metadata inspector 禁止标记分片完成" (its hashes)
};

const boost::system::error_category& BtStorageCategory();
lt::error_code MakeBtStorageError(BtStorageErrc value);

// The libtorrent form of a storage failure: the code follows err's BT_
// code; `file` must be a valid index of the torrent (callers pick the file
// the failing piece lies in).
lt::storage_error ToStorageError(const Error& err, lt::file_index_t file, lt::operation_t operation);

// A job answered without running: libtorrent skips these quietly (no alert,
// no pause) and re-requests what it still wants.
lt::storage_error AbortedStorageError(lt::file_index_t file, lt::operation_t operation);

// Moves and renames of the task's files are refused: their names are fixed
// by the final/.part scheme below the confined save root.
lt::storage_error UnsupportedStorageError(lt::file_index_t file, lt::operation_t operation);

}  // namespace qorv::torrent
