/*
 * Checks a torrent's layout against normalized limits and keeps the latest failure under a mutex
 * for another thread to read.
 */
#include "torrent/engine/metadata_only_slot.h"

#include "torrent/core/metainfo_structure.h"

namespace qorv::torrent {

MetadataOnlyStorage::MetadataOnlyStorage(MetadataLimits limits) : limits_(NormalizeMetadataLimits(limits)) {}

Status MetadataOnlyStorage::Validate(int64_t num_files, int64_t num_pieces, int64_t piece_length) {
  Error err;
  // Tested first, so a bad piece length is reported even when the counts are over too. A count
  // equal to its limit passes.
  if (piece_length <= 0) {
    err = InvalidMetainfoError(fmt::format("piece length 必须大于 0: {}", piece_length));
  } else if (num_files > limits_.MaxFiles) {
    err = MetadataLimitError(fmt::format("文件数超过 {}", limits_.MaxFiles));
  } else if (num_pieces > limits_.MaxPieces) {
    err = MetadataLimitError(fmt::format("分片数超过 {}", limits_.MaxPieces));
  }
  if (!err) return Ok();
  std::lock_guard lock(mu_);
  // A later success leaves this error in place.
  err_ = err;
  return Fail(err);
}

Error MetadataOnlyStorage::ValidationError() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace qorv::torrent
