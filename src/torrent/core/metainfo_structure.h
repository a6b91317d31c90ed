#pragma once
// Structural checks of a decoded info dictionary: meta version, piece
// length, the v1 file list and piece hashes, the v2 file tree, the
// agreement of both layouts in a hybrid torrent, and the v2 piece layers
// against each file's Merkle root (computed here, not trusted from the
// engine). Every count and size is bounded by MetadataLimits before it is
// used. Pure functions; safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "torrent/core/metainfo_decode.h"
#include "torrent/core/metainfo_limits.h"

namespace qorv::torrent {

// The deepest v2 file-tree path, in components.
inline constexpr int kMaxV2PathDepth = 256;
// BEP 52 leaf size, and the bounds of a v2 piece length.
inline constexpr int64_t kV2BlockSize = 16384;
inline constexpr int64_t kMaxV2PieceLength = 64LL << 20;

// One v1 file with its offset in the v1 byte stream (pads counted).
struct ValidatedV1File {
  int64_t length = 0;
  std::vector<std::string> path{};
  std::vector<std::string> path_utf8{};
  std::string attr{};
  int64_t offset = 0;

  bool IsPadding() const { return attr.find('p') != std::string::npos; }
};

// One v2 file in walk order.
struct ValidatedV2File {
  std::vector<std::string> path{};  // components from the top of the file tree
  int64_t length = 0;
  std::string pieces_root{};        // 32 raw bytes; empty for an empty file
  int64_t offset = 0;             // start in the piece-aligned v2 stream
  int64_t piece_count = 0;
};

struct ValidatedMetainfoStructure {
  std::vector<ValidatedV1File> v1_files{};
  int64_t v1_total = 0;
  int64_t v1_piece_count = 0;
  std::vector<ValidatedV2File> v2_files{};
  int64_t v2_total = 0;
  int64_t v2_aligned = 0;
  int64_t v2_piece_count = 0;

  // The v2 figures when the torrent has v2 files, else the v1 ones.
  int64_t PieceCount() const { return v2_files.empty() ? v1_piece_count : v2_piece_count; }
  int64_t DisplayTotalLength() const { return v2_files.empty() ? v1_total : v2_total; }
};

// BT_INVALID_METAINFO / BT_METADATA_LIMIT, operation "validate_metainfo",
// with `text` as cause.
Error InvalidMetainfoError(std::string text);
Error MetadataLimitError(std::string text);

Result<ValidatedMetainfoStructure> ValidateMetainfoStructure(const DecodedInfo* info,
                                                             MetadataLimits limits);
// The parts (limits already normalised).
Result<std::vector<ValidatedV1File>> ValidateV1Files(const DecodedInfo& info,
                                                     const MetadataLimits& limits, int64_t& total);
Status ValidateV2Files(const lt::bdecode_node& tree, int64_t piece_length, const MetadataLimits& limits,
                       ValidatedMetainfoStructure& out);
Status ValidateHybridFileLayout(const std::vector<ValidatedV1File>& v1_files, int64_t v1_total,
                                const std::vector<ValidatedV2File>& v2_files, int64_t v2_aligned,
                                std::string_view single_file_name);
// True when every file of two or more pieces has its layer; a present layer
// must have the right length and hash up to the file's pieces root.
Result<bool> ValidateV2PieceLayers(const std::map<std::string, std::string_view>& layers,
                                   const std::vector<ValidatedV2File>& files, int64_t piece_length,
                                   MetadataLimits limits);
Result<int64_t> CheckedPieceCount(int64_t total, int64_t piece_length, int64_t max_pieces);

// The BEP 52 root of a layer of 32-byte hashes, padded with `pad` up to the
// next power of two ("" for no hashes).
std::string MerkleRootOfLayer(std::string_view hashes, const std::string& pad);
// The root of a subtree of `leaves` (a power of two) zero leaves.
std::string ZeroSubtreeRoot(int64_t leaves);

}  // namespace qorv::torrent
