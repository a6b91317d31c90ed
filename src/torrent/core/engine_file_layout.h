#pragma once
// A new task's file list laid out as the engine and the storage index it:
// libtorrent's orig_files() in order. Each entry's source path is
// libtorrent's own (the torrent's folder first in a multi-file torrent),
// and the pad files libtorrent adds after the files of a v2 torrent (which
// the metainfo itself does not list, so a parsed preview lacks them) are
// entries of their own, skipped and never written. Stateless.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// `files`: the preview's entries with their paths and priorities planned,
// in metainfo order. Fails with BT_INVALID_METAINFO ("layout_bt_files")
// when the metainfo does not parse or its entries do not match them.
Result<std::vector<File>> LayOutFilesForEngine(std::string_view metainfo, bool multi_file, std::vector<File> files);

}  // namespace qorv::torrent
