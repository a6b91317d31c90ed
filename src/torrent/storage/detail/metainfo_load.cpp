#include "torrent/storage/detail/metainfo_load.h"

#include <algorithm>

#include <libtorrent/bdecode.hpp>

#include "torrent/core/error.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/metainfo_decode.h"
#include "torrent/core/metainfo_structure.h"

namespace qorv::torrent::detail {

namespace {

// libtorrent's own limits are far below ours (10 MB, 2M pieces, depth 100):
// raised so that the task core's checks, which ran first, decide.
constexpr int kMaxLoadBytes = 32 << 20;
constexpr int kMaxLoadPieces = 4000000;

}  // namespace

Error InvalidMetainfo(std::string text) { return InvalidMetainfoError(std::move(text)); }

Error MetadataLimit(std::string text) { return MetadataLimitError(std::move(text)); }

Result<int> ValidatedPieceCount(const lt::torrent_info& info) {
  const auto section = info.info_section();
  lt::bdecode_node holder;
  auto decoded = DecodeInfo(std::string_view(section.data(), static_cast<size_t>(section.size())), holder);
  if (!decoded) return Fail(InvalidMetainfoError(decoded.error().Message()));
  auto structure = ValidateMetainfoStructure(&*decoded, MetadataLimits{});
  if (!structure) return Fail(structure.error());
  // The store numbers pieces as the engine does; the two counts agree for
  // every layout the checks accept.
  if (structure->PieceCount() != info.num_pieces()) {
    return Fail(InvalidMetainfoError("storage planner 收到无效 Piece 布局"));
  }
  return info.num_pieces();
}

Status ValidateTorrentBytes(std::string_view metainfo) {
  auto parsed = ParseTorrentBytes(metainfo);
  if (!parsed) return Fail(parsed.error());
  return Ok();
}

Result<std::shared_ptr<const lt::torrent_info>> LoadTorrentInfo(std::string_view metainfo) {
  lt::load_torrent_limits limits;
  limits.max_buffer_size = kMaxLoadBytes;
  limits.max_pieces = kMaxLoadPieces;
  limits.max_decode_depth = kMaxBencodeDepth;
  limits.max_decode_tokens = static_cast<int>(std::min<size_t>(metainfo.size() + 1000, 1 << 30));
  try {
    auto info = std::make_shared<const lt::torrent_info>(
        lt::span<char const>(metainfo.data(), static_cast<std::ptrdiff_t>(metainfo.size())), limits, lt::from_span);
    return std::shared_ptr<const lt::torrent_info>(std::move(info));
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

}  // namespace qorv::torrent::detail
