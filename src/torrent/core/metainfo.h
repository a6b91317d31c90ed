#pragma once
// Metainfo parsing: a .torrent file, a stream or bytes fetched for a magnet
// link become a Metadata description and a PreviewSource, under the
// MetadataLimits. Every byte comes from a stranger: sizes are bounded before
// anything is read or allocated, the structure is checked (metainfo_
// structure.h) and every name and path is sanitised (paths.h) before it is
// returned. Pure apart from ParseTorrentFile's read; safe from any thread.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "torrent/core/metainfo_decode.h"
#include "torrent/core/metainfo_limits.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

struct Metadata {
  std::string Name{};           // made safe as one path component
  std::string InfoHashV1{};     // 40 lower-case hex digits, "" without v1 data
  std::string InfoHashV2{};     // 64 lower-case hex digits, "" below meta version 2
  int64_t TorrentSize = 0;    // all files, pads included
  int64_t PieceLength = 0;
  int64_t PieceCount = 0;     // the v2 count when the torrent has v2 files
  bool MultiFile = false;
  NullableList<File> Files{};   // the torrent's order, pads included
  std::vector<std::string> Trackers{};  // normalised
  bool Private = false;
  std::string Comment{};        // cleaned for display
  std::string CreatedBy{};      // cleaned for display
  std::string SourceType{};     // torrent or magnet, as the caller says
};

// What a preview token resolves to. Owns its bytes.
struct PreviewSource {
  Metadata Meta;
  std::string MetainfoBytes{};
  std::string MagnetURI{};                  // the link the bytes were fetched for
  std::vector<std::string> TrackerHints{};  // filled by the metadata service
};

// Reads and parses a .torrent file (BT_INVALID_METAINFO /
// BT_METAINFO_TOO_LARGE, operation "read_torrent_file" for the file itself).
Result<PreviewSource> ParseTorrentFile(const std::string& path, MetadataLimits limits = {});
// Reads at most MaxMetainfoBytes + 1 bytes from `in` (null: refused).
Result<PreviewSource> ParseTorrentReader(std::istream* in, MetadataLimits limits = {});
// ParseTorrentBytesFrom with source type "torrent" and no magnet link.
Result<PreviewSource> ParseTorrentBytes(std::string_view bytes, MetadataLimits limits = {});
// Parses metainfo bytes of the given source type; `magnet_uri` is the link
// they were fetched for (empty for a .torrent).
Result<PreviewSource> ParseTorrentBytesFrom(std::string_view bytes, std::string_view source_type,
                                            std::string_view magnet_uri, MetadataLimits limits = {});
// The description of a decoded metainfo and its info dictionary.
Result<Metadata> MetadataFromInfo(const DecodedMetainfo& metainfo, const DecodedInfo& info,
                                  std::string_view info_raw, std::string_view source_type,
                                  MetadataLimits limits);

// NUL removed, each run of invalid UTF-8 one U+FFFD, white space trimmed.
std::string SanitizeDisplayText(std::string_view text);

// Lower-case hexadecimal digests.
std::string SHA1Hex(std::string_view bytes);
std::string SHA256Hex(std::string_view bytes);

Json ToJson(const Metadata& m);
void DecodeValue(const Json& j, Metadata& m, DecodeErrors& errs, std::string_view key = {});

}  // namespace qorv::torrent
