#pragma once
// The storage's use of the task core's metainfo checks: the coded errors of
// a bad layout, the structure validation of an info dictionary under the
// default limits, and libtorrent's loader with limits that let our own
// checks decide.

#include <memory>
#include <string_view>

#include <libtorrent/torrent_info.hpp>

#include "base/error.h"

namespace qorv::torrent::detail {

// BT_INVALID_METAINFO / BT_METADATA_LIMIT, operation "validate_metainfo".
Error InvalidMetainfo(std::string text);
Error MetadataLimit(std::string text);

// Validates `info`'s info dictionary under the default metadata limits and
// gives its piece count.
Result<int> ValidatedPieceCount(const lt::torrent_info& info);
// Parses and validates raw .torrent bytes under the default limits.
Status ValidateTorrentBytes(std::string_view metainfo);
// libtorrent's loader; its failure is a plain error.
Result<std::shared_ptr<const lt::torrent_info>> LoadTorrentInfo(std::string_view metainfo);

}  // namespace qorv::torrent::detail
