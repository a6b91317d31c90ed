#pragma once
// Decoding of metainfo bytes into the fields the metainfo checks read.
//
// The bencode itself is decoded by libtorrent's bdecode with limits raised
// far enough that our own checks decide (a 256-deep file tree must reach the
// depth check); on top of it, dictionaries must be canonical (keys strictly
// ascending, so no repeats) and nothing may follow the top value. Known
// fields of the wrong type are decode errors; unknown ones are ignored.
// The decoded records point into the bytes and the bencode tree: keep the
// DecodedMetainfo (and the bytes) alive while using them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/bdecode.hpp>

#include "base/error.h"

namespace qorv::torrent {

// One entry of a v1 "files" list.
struct DecodedV1File {
  int64_t length = 0;
  std::vector<std::string> path{};
  std::vector<std::string> path_utf8{};
  std::string attr{};  // BEP 47 attribute letters
  std::vector<std::string> symlink_path{};
};

// The fields of an info dictionary.
struct DecodedInfo {
  std::string name{};
  std::string name_utf8{};
  int64_t piece_length = 0;
  std::string_view pieces{};
  int64_t length = 0;
  std::vector<DecodedV1File> files{};
  bool private_flag = false;
  int64_t meta_version = 0;
  lt::bdecode_node file_tree{};  // a dictionary, or none

  // Meta version absent, a files list, a length or piece hashes.
  bool HasV1Data() const;
};

struct DecodedMetainfo {
  std::string announce{};
  std::vector<std::vector<std::string>> announce_list{};
  std::string comment{};
  std::string created_by{};
  std::vector<std::string> url_list{};  // BEP 19 web seeds
  std::string_view info_raw{};          // the info dictionary's bytes as they stand
  std::map<std::string, std::string_view> piece_layers{};  // pieces root -> layer

  lt::bdecode_node root{};  // owns the tree the views above point into
};

// The depth allowed to the bencode tree: a 256-component file tree nests
// about 261 dictionaries, and must fail on the depth check, not here.
inline constexpr int kMaxBencodeDepth = 320;

// Decodes a whole metainfo (plain errors; callers code them).
Result<DecodedMetainfo> DecodeMetainfo(std::string_view bytes);
// Decodes raw info-dictionary bytes. The result's views point into `raw`
// and into `holder`, which keeps the tree.
Result<DecodedInfo> DecodeInfo(std::string_view raw, lt::bdecode_node& holder);

}  // namespace qorv::torrent
