// JSON form of the metadata inside a preview.

#include "torrent/core/detail/json_fields.h"
#include "torrent/core/metainfo.h"

namespace qorv::torrent {

// Converts Metadata to a JSON object and back, with ToJson and DecodeValue using the same key
// names, so a field added to one needs its twin in the other. Hashes, trackers and the two display
// texts go through helpers for possibly empty values, while the remaining keys are written
// unconditionally.
Json ToJson(const Metadata& m) {
  Json j = Json::object();
  j["name"] = m.Name;
  detail::putIfNotEmpty(j, "info_hash_v1", m.InfoHashV1);
  detail::putIfNotEmpty(j, "info_hash_v2", m.InfoHashV2);
  j["torrent_size"] = m.TorrentSize;
  j["piece_length"] = m.PieceLength;
  j["piece_count"] = m.PieceCount;
  j["multi_file"] = m.MultiFile;
  j["files"] = NullableListToJson(m.Files);
  detail::putListIfNotEmpty(j, "trackers", m.Trackers);
  j["private"] = m.Private;
  detail::putIfNotEmpty(j, "comment", m.Comment);
  detail::putIfNotEmpty(j, "created_by", m.CreatedBy);
  j["source_type"] = m.SourceType;
  return j;
}

// Returns nothing: problems are gathered in errs, which the caller must inspect before using m. A
// value that isn't an object ends the read with m unchanged; otherwise reading goes on through the
// remaining fields after a bad one.
void DecodeValue(const Json& j, Metadata& m, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "Metadata")) return;
  ReadField(j, "name", m.Name, errs);
  ReadField(j, "info_hash_v1", m.InfoHashV1, errs);
  ReadField(j, "info_hash_v2", m.InfoHashV2, errs);
  ReadField(j, "torrent_size", m.TorrentSize, errs);
  ReadField(j, "piece_length", m.PieceLength, errs);
  ReadField(j, "piece_count", m.PieceCount, errs);
  ReadField(j, "multi_file", m.MultiFile, errs);
  ReadField(j, "files", m.Files, errs);
  ReadField(j, "trackers", m.Trackers, errs);
  ReadField(j, "private", m.Private, errs);
  ReadField(j, "comment", m.Comment, errs);
  ReadField(j, "created_by", m.CreatedBy, errs);
  ReadField(j, "source_type", m.SourceType, errs);
}

}  // namespace qorv::torrent
