#pragma once
// MetadataOnlyStorage: what a session's disk back-end gives every torrent
// that no task registered: the magnet inspector's torrents and anything
// added without a task storage. It keeps no data at all:
// - reads end at once (end of file), so no piece is ever served;
// - writes are refused with "metadata inspector 禁止写入分片数据";
// - hashes fail, so no piece ever counts as held;
// - the check validates what libtorrent opened (file and piece counts,
//   piece length) against the MetadataLimits, refuses the torrent when they
//   are exceeded and keeps that failure for ValidationError, so that the
//   inspector can report it instead of a bare "torrent closed". The info
//   dictionary's own size is checked by the inspector from torrent_file().
//
// One object serves one session (its TaskDiskIO holds it) and lives as
// long as its holder. Thread-safe: libtorrent's network thread validates,
// the inspector reads ValidationError from its own thread.

#include <mutex>
#include <string_view>

#include "base/error.h"
#include "torrent/core/metainfo_limits.h"

namespace qorv::torrent {

inline constexpr std::string_view kMetadataOnlyWriteRefused = "metadata inspector 禁止写入分片数据";
inline constexpr std::string_view kMetadataOnlyMarkRefused = "metadata inspector 禁止标记分片完成";

class MetadataOnlyStorage {
 public:
  // Zero or negative limits mean the defaults.
  explicit MetadataOnlyStorage(MetadataLimits limits = {});

  // Checks an opened torrent's layout; a failure (BT_METADATA_LIMIT or
  // BT_INVALID_METAINFO, operation "validate_metainfo") is kept, replacing
  // any earlier one, and returned.
  Status Validate(int64_t num_files, int64_t num_pieces, int64_t piece_length);
  // The failure of the most recent refused torrent; empty before any.
  Error ValidationError() const;
  const MetadataLimits& Limits() const { return limits_; }

 private:
  const MetadataLimits limits_;
  mutable std::mutex mu_;
  Error err_;  // guarded by mu_
};

}  // namespace qorv::torrent
