/*
 * Checks that a decoded info dictionary is consistent and within limits, and computes file offsets
 * and piece counts on the way. ValidateMetainfoStructure is the main entry: it normalises the
 * limits, checks the v1 file list against its hashes, walks the v2 file tree, and for a hybrid
 * compares the two layouts. The v2 walk is recursive and shares one V2Walk, whose running totals
 * give each file its offset. ValidateV2PieceLayers is a separate later step, as piece layers lie
 * outside the info dictionary; it needs the file list and piece length that the first step
 * accepted. Sums and products of untrusted sizes are tested for overflow before they are formed.
 */
#include "torrent/core/metainfo_structure.h"

#include <openssl/sha.h>

#include <limits>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/detail/lt_view.h"
#include "torrent/core/error.h"

namespace qorv::torrent {

namespace {

using Node = lt::bdecode_node;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr std::string_view kOperation = "validate_metainfo";
constexpr size_t kHashBytes = 32;
constexpr size_t kV1HashBytes = 20;
// Caps what is reserved up front; longer lists grow as entries are really found.
constexpr size_t kMaxPresized = 1024;
// 32 times a count above this overflows a signed 64-bit length.
constexpr int64_t kMaxLayerPieces = (int64_t{1} << 58) - 1;

// Serves error messages here; the file records keep their separate components.
std::string joinPath(const std::vector<std::string>& comps) {
  std::string out;
  for (const auto& c : comps) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// Both inputs must be exactly 32 bytes, because they are copied to fixed places in a 64-byte
// buffer.
std::string sha256Pair(std::string_view left, std::string_view right) {
  unsigned char buf[2 * kHashBytes];
  std::copy(left.begin(), left.end(), buf);
  std::copy(right.begin(), right.end(), buf + kHashBytes);
  unsigned char out[kHashBytes];
  SHA256(buf, sizeof(buf), out);
  return std::string(reinterpret_cast<char*>(out), kHashBytes);
}

// Clearing the lowest set bit leaves zero for a power of two: 16384 & 16383 is 0, while 24576 &
// 24575 is 16384. The v > 0 test keeps out zero and negative values.
bool isPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// State of one walk: path holds the components down to the current node, and out collects the
// files and totals. It keeps references, so limits and out must outlive it.
struct V2Walk {
  int64_t piece_length;
  const MetadataLimits& limits;
  ValidatedMetainfoStructure& out;
  std::vector<std::string> path;
};

Status visitV2File(V2Walk& w, const Node& entry) {
  const std::string shown = Quote(joinPath(w.path));
  // Tested before the push, so exactly MaxFiles files are accepted and the next one fails.
  if (static_cast<int64_t>(w.out.v2_files.size()) >= w.limits.MaxFiles) {
    return Fail(MetadataLimitError(fmt::format("v2 文件数超过 {}", w.limits.MaxFiles)));
  }
  int64_t length = 0;
  std::string root;
  if (entry) {
    if (entry.type() != Node::dict_t) return Fail(InvalidMetainfoError("v2 file tree 文件属性不是字典: " + shown));
    if (Node n = entry.dict_find("length")) {
      if (n.type() != Node::int_t) return Fail(InvalidMetainfoError("v2 file tree 文件长度不是整数: " + shown));
      length = n.int_value();
    }
    if (Node n = entry.dict_find("pieces root")) {
      if (n.type() != Node::string_t) return Fail(InvalidMetainfoError("v2 file tree pieces root 不是字符串: " + shown));
      root = std::string(detail::sv(n.string_value()));
    }
  }
  // Subtracting from the maximum avoids the overflow that adding first would cause. A negative
  // length is refused before the subtraction in the piece count below.
  if (length < 0 || length > kInt64Max - w.out.v2_total) {
    return Fail(InvalidMetainfoError("v2 文件大小为负数或总大小溢出"));
  }
  if (length == 0 && !root.empty()) return Fail(InvalidMetainfoError("v2 空文件不得包含 pieces root: " + shown));
  if (length > 0 && root.size() != kHashBytes) {
    return Fail(InvalidMetainfoError("v2 非空文件 pieces root 必须为 32 字节: " + shown));
  }
  // Rounds up without adding piece_length to length, which could overflow. With 32768-byte pieces,
  // 40000 bytes give 39999 / 32768 + 1 = 2 pieces.
  const int64_t pieces = length == 0 ? 0 : (length - 1) / w.piece_length + 1;
  // The running count never exceeds MaxPieces, so the difference can't go negative.
  if (pieces > w.limits.MaxPieces - w.out.v2_piece_count) {
    return Fail(MetadataLimitError(fmt::format("v2 分片数超过 {}", w.limits.MaxPieces)));
  }
  if (pieces > 0 && w.piece_length > kInt64Max / pieces) {
    return Fail(InvalidMetainfoError("v2 文件对齐长度溢出: " + shown));
  }
  const int64_t aligned = w.piece_length * pieces;
  if (aligned > kInt64Max - w.out.v2_aligned) return Fail(InvalidMetainfoError("v2 文件偏移溢出: " + shown));
  // The offset is the aligned total before this file is added, since each v2 file starts on a
  // piece boundary. With 32768-byte pieces, a 40000-byte file sits at 0 and moves the aligned
  // total to 65536, where the next file starts; v2_total grows by just 40000. Pushing after the
  // additions would shift the offsets.
  w.out.v2_files.push_back(ValidatedV2File{w.path, length, std::move(root), w.out.v2_aligned, pieces});
  w.out.v2_total += length;
  w.out.v2_aligned += aligned;
  w.out.v2_piece_count += pieces;
  return Ok();
}

Status visitV2Node(V2Walk& w, const Node& node) {
  // Checked on entry, before this node's children are read, so the recursion is bounded by depth
  // whatever the tree holds.
  if (static_cast<int>(w.path.size()) > kMaxV2PathDepth) {
    return Fail(MetadataLimitError(fmt::format("v2 file tree 路径层级超过 {}", kMaxV2PathDepth)));
  }
  Node entry;
  std::vector<std::pair<std::string_view, Node>> children;
  if (node) {
    if (node.type() != Node::dict_t) {
      return Fail(InvalidMetainfoError("v2 file tree 节点不是字典: " + Quote(joinPath(w.path))));
    }
    for (int i = 0; i < node.dict_size(); ++i) {
      auto [name, child] = node.dict_at(i);
      // In a v2 file tree the empty name holds a file's attributes, and other names are path
      // components.
      if (name.empty()) {
        entry = child;
      } else {
        children.emplace_back(detail::sv(name), child);
      }
    }
  }
  // No named children makes this node a file. A missing attribute entry is passed on as an empty
  // node and gives length 0 and no root.
  if (children.empty()) return visitV2File(w, entry);
  // A node with children is a directory. An attribute dictionary is tolerated there as long as it
  // gives neither a non-zero length nor a pieces root.
  if (entry) {
    const bool has_length = entry.type() == Node::dict_t && entry.dict_find_int_value("length", 0) != 0;
    const bool has_root = entry.type() == Node::dict_t && !entry.dict_find_string_value("pieces root").empty();
    if (entry.type() != Node::dict_t || has_length || has_root) {
      return Fail(InvalidMetainfoError("v2 目录节点同时包含文件属性: " + Quote(joinPath(w.path))));
    }
  }
  // Visiting order decides the offsets, so it is fixed here by byte order. Trees from DecodeInfo
  // arrive sorted already.
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, child] : children) {
    w.path.emplace_back(name);
    // A failure returns with the component still in path, which is harmless because the whole walk
    // ends there.
    if (auto st = visitV2Node(w, child); !st) return st;
    w.path.pop_back();
  }
  return Ok();
}

}  // namespace

// For data that breaks the format or contradicts itself.
Error InvalidMetainfoError(std::string text) {
  return NewErrorText(kErrInvalidMetainfo, kOperation, "", "", std::move(text));
}

// For data that may be well formed but exceeds a configured or product bound; the different code
// lets callers tell the two apart.
Error MetadataLimitError(std::string text) {
  return NewErrorText(kErrMetadataLimit, kOperation, "", "", std::move(text));
}

// Rounds up: with 16384-byte pieces, 32768 bytes need 2 and 32769 need 3. piece_length must be
// positive, which ValidateMetainfoStructure checks first.
Result<int64_t> CheckedPieceCount(int64_t total, int64_t piece_length, int64_t max_pieces) {
  if (total <= 0) return int64_t{0};
  const int64_t count = (total - 1) / piece_length + 1;
  if (count > max_pieces) return Fail(MetadataLimitError(fmt::format("分片数超过 {}", max_pieces)));
  return count;
}

Result<std::vector<ValidatedV1File>> ValidateV1Files(const DecodedInfo& info, const MetadataLimits& limits,
                                                     int64_t& total) {
  // Declared outside the branch so that the pointer below stays valid. The made-up entry has a
  // length but no path, which the hybrid check fills in from the torrent's name.
  std::vector<DecodedV1File> single;
  const std::vector<DecodedV1File>* files = &info.files;
  if (info.files.empty()) {
    single.push_back(DecodedV1File{.length = info.length});
    files = &single;
  }
  if (static_cast<int64_t>(files->size()) > limits.MaxFiles) {
    return Fail(MetadataLimitError(fmt::format("v1 文件数超过 {}", limits.MaxFiles)));
  }
  std::vector<ValidatedV1File> out;
  out.reserve(std::min(files->size(), kMaxPresized));
  int64_t offset = 0;
  for (const auto& f : *files) {
    if (f.length < 0 || f.length > kInt64Max - offset) {
      return Fail(InvalidMetainfoError("v1 文件大小为负数或总大小溢出"));
    }
    // Either sign of a symbolic link is enough: a target path or the letter l among the
    // attributes.
    if (!f.symlink_path.empty() || f.attr.find('l') != std::string::npos) {
      return Fail(InvalidMetainfoError("v1 文件列表包含符号链接条目"));
    }
    // v1 files lie end to end, so the offset is the plain sum of the lengths before, pads
    // included.
    out.push_back(ValidatedV1File{f.length, f.path, f.path_utf8, f.attr, offset});
    offset += f.length;
  }
  // Set on success alone; after an error total keeps its old value.
  total = offset;
  return out;
}

Status ValidateV2Files(const lt::bdecode_node& tree, int64_t piece_length, const MetadataLimits& limits,
                       ValidatedMetainfoStructure& out) {
  out.v2_files.reserve(static_cast<size_t>(std::min<int64_t>(limits.MaxFiles, kMaxPresized)));
  V2Walk walk{piece_length, limits, out, {}};
  return visitV2Node(walk, tree);
}

Status ValidateHybridFileLayout(const std::vector<ValidatedV1File>& v1_files, int64_t v1_total,
                                const std::vector<ValidatedV2File>& v2_files, int64_t v2_aligned,
                                std::string_view single_file_name) {
  // Index of the next v2 file to be matched. Pads are skipped and the real files must pair up one
  // to one, in the same order.
  size_t next = 0;
  for (const auto& f : v1_files) {
    if (f.IsPadding()) continue;
    if (next >= v2_files.size()) {
      return Fail(InvalidMetainfoError("hybrid v1 文件列表包含 v2 file tree 中不存在的文件"));
    }
    const ValidatedV2File& v2 = v2_files[next++];
    std::vector<std::string> path = !f.path_utf8.empty() ? f.path_utf8 : f.path;
    // A single-file v1 layout has no path: its file is the torrent's name,
    // which is also its v2 twin's one component.
    if (path.empty() && !single_file_name.empty()) path = {std::string(single_file_name)};
    // Comparing offsets also checks the pads. With 32768-byte pieces, a 40000-byte first file puts
    // the second at 65536 in v2, so v1 needs 25536 bytes of padding between them to agree.
    if (f.length != v2.length || f.offset != v2.offset || path != v2.path) {
      return Fail(InvalidMetainfoError("hybrid v1/v2 文件路径、长度、顺序或 padding 对齐不一致"));
    }
  }
  if (next != v2_files.size()) return Fail(InvalidMetainfoError("hybrid v1 文件列表未覆盖全部 v2 文件"));
  const int64_t last_end = v2_files.empty() ? 0 : v2_files.back().offset + v2_files.back().length;
  // The final pad is optional. If a last file of 100 bytes starts at 65536, v1 may end at 65636
  // or, padded to the 32768-byte piece, at 98304; a total in between is refused.
  if (v1_total != last_end && v1_total != v2_aligned) {
    return Fail(InvalidMetainfoError("hybrid v1 尾部 padding 未与 v2 Piece 边界对齐"));
  }
  return Ok();
}

Result<ValidatedMetainfoStructure> ValidateMetainfoStructure(const DecodedInfo* info, MetadataLimits limits) {
  limits = NormalizeMetadataLimits(limits);
  if (!info) return Fail(InvalidMetainfoError("info dictionary 不能为空"));
  if (info->meta_version != 0 && info->meta_version != 2) {
    return Fail(InvalidMetainfoError(fmt::format("不支持的 meta version {}", info->meta_version)));
  }
  // Must precede the piece counts, which divide by this value.
  if (info->piece_length <= 0) return Fail(InvalidMetainfoError("分片长度必须大于 0"));
  ValidatedMetainfoStructure out;
  const bool has_v1 = info->HasV1Data();
  if (has_v1) {
    // Without this test the division below would drop a partial hash, and the counts could still
    // agree.
    if (info->pieces.size() % kV1HashBytes != 0) {
      return Fail(InvalidMetainfoError("v1 分片哈希字节长度不是 SHA-1 长度的整数倍"));
    }
    auto files = ValidateV1Files(*info, limits, out.v1_total);
    if (!files) return Fail(files.error());
    out.v1_files = std::move(*files);
    auto count = CheckedPieceCount(out.v1_total, info->piece_length, limits.MaxPieces);
    if (!count) return Fail(count.error());
    const int64_t hashes = static_cast<int64_t>(info->pieces.size() / kV1HashBytes);
    if (*count != hashes) {
      return Fail(InvalidMetainfoError(fmt::format("v1 分片数不匹配: 期望 {}，实际 {}", *count, hashes)));
    }
    out.v1_piece_count = *count;
  }
  // Reached by pure v2 torrents and hybrids alike; the v2 fields of out stay at their initial
  // values otherwise.
  if (info->meta_version == 2) {
    // The Merkle steps halve the number of blocks per piece until one is left, which works out
    // only for a power of two.
    if (info->piece_length < kV2BlockSize || !isPowerOfTwo(info->piece_length)) {
      return Fail(InvalidMetainfoError(fmt::format("v2 分片长度必须是不小于 {} 的 2 的幂", kV2BlockSize)));
    }
    if (info->piece_length > kMaxV2PieceLength) {
      return Fail(MetadataLimitError(fmt::format("v2 分片长度超过产品上限 {}", kMaxV2PieceLength)));
    }
    if (auto st = ValidateV2Files(info->file_tree, info->piece_length, limits, out); !st) return Fail(st.error());
    if (has_v1) {
      if (out.v1_piece_count != out.v2_piece_count) {
        return Fail(InvalidMetainfoError(
            fmt::format("hybrid v1/v2 分片数不一致: v1={} v2={}", out.v1_piece_count, out.v2_piece_count)));
      }
      // Given only when there is no files list, and picked with the same UTF-8 preference as the
      // paths. A multi-file torrent passes an empty name, so an entry without a path can't borrow
      // the torrent's.
      std::string_view single = info->files.empty()
                                    ? std::string_view(!info->name_utf8.empty() ? info->name_utf8 : info->name)
                                    : std::string_view();
      if (auto st = ValidateHybridFileLayout(out.v1_files, out.v1_total, out.v2_files, out.v2_aligned, single);
          !st) {
        return Fail(st.error());
      }
    }
  }
  return out;
}

// Root of a subtree whose leaves are all zero hashes. Both halves are equal, so each level needs
// one hash: 4 leaves take two rounds, and 1 leaf returns the zero hash itself.
std::string ZeroSubtreeRoot(int64_t leaves) {
  std::string h(kHashBytes, '\0');
  for (; leaves > 1; leaves /= 2) h = sha256Pair(h, h);
  return h;
}

// Rebuilds a file's pieces root from its piece hashes, with pad standing in for each missing
// piece. Returns an empty string for no hashes, and a single hash unchanged.
std::string MerkleRootOfLayer(std::string_view hashes, const std::string& pad) {
  const size_t n = hashes.size() / kHashBytes;
  if (n == 0) return {};
  // Leaf count of the full tree, rounded up to a power of two: 5 hashes give 8.
  size_t width = 1;
  while (width < n) width *= 2;
  // Level by level in one flat buffer; the missing right-hand nodes are pad
  // subtrees, whose hash doubles up one level at a time.
  std::string level(hashes.substr(0, n * kHashBytes));
  std::string pad_at_level = pad;
  // With hashes a, b, c and pad p, the first round makes H(a,b) and H(c,p), and the second joins
  // them into the root. With 5 hashes the level shrinks from 5 to 3 to 2 to 1.
  for (; width > 1; width /= 2) {
    const size_t count = level.size() / kHashBytes;
    std::string up;
    up.reserve((count + 1) / 2 * kHashBytes);
    for (size_t i = 0; i < count; i += 2) {
      std::string_view left = std::string_view(level).substr(i * kHashBytes, kHashBytes);
      std::string_view right = i + 1 < count ? std::string_view(level).substr((i + 1) * kHashBytes, kHashBytes)
                                             : std::string_view(pad_at_level);
      up += sha256Pair(left, right);
    }
    level = std::move(up);
    // Must follow the inner loop: the next level up needs a pad covering twice as many pieces.
    pad_at_level = sha256Pair(pad_at_level, pad_at_level);
  }
  return level;
}

// True means that each file of two or more pieces has a layer that was verified. False means that
// at least one such layer is absent, which is not an error; a layer that is present but wrong is.
Result<bool> ValidateV2PieceLayers(const std::map<std::string, std::string_view>& layers,
                                   const std::vector<ValidatedV2File>& files, int64_t piece_length,
                                   MetadataLimits limits) {
  limits = NormalizeMetadataLimits(limits);
  int64_t sum = 0;
  for (const auto& [root, layer] : layers) {
    // Counts layers that belong to no file as well, so unused ones can't get past the bound.
    if (static_cast<int64_t>(layer.size()) > limits.MaxMetainfoBytes - sum) {
      return Fail(MetadataLimitError(fmt::format("v2 Piece Layers 总大小超过 {}", limits.MaxMetainfoBytes)));
    }
    sum += static_cast<int64_t>(layer.size());
  }
  bool complete = true;
  // Hash of a whole missing piece. It depends on the piece length alone, so it is computed once
  // for the list.
  const std::string pad = ZeroSubtreeRoot(piece_length / kV2BlockSize);
  for (const auto& f : files) {
    if (f.length == 0) continue;
    auto it = layers.find(f.pieces_root);
    if (it == layers.end()) {
      // A one-piece file's pieces root is its piece hash: no layer needed.
      if (f.piece_count >= 2) complete = false;
      continue;
    }
    // Guards the multiplication below, as a caller may have set MaxPieces higher than this.
    if (f.piece_count > kMaxLayerPieces) return Fail(MetadataLimitError("v2 Piece Layer 长度超过平台上限"));
    const int64_t want = f.piece_count * static_cast<int64_t>(kHashBytes);
    const int64_t got = static_cast<int64_t>(it->second.size());
    if (got != want) {
      return Fail(InvalidMetainfoError(fmt::format("v2 Piece Layer 长度不匹配: 文件={} 期望={} 实际={}",
                                                   Quote(joinPath(f.path)), want, got)));
    }
    // Comes after the length test, so the layer holds exactly piece_count whole hashes and
    // MerkleRootOfLayer cuts nothing off. For a one-piece file that has a layer, this compares its
    // single hash with the root.
    if (MerkleRootOfLayer(it->second, pad) != f.pieces_root) {
      return Fail(InvalidMetainfoError(fmt::format("v2 Piece Layer root 不匹配: 文件={}", Quote(joinPath(f.path)))));
    }
  }
  return complete;
}

}  // namespace qorv::torrent
