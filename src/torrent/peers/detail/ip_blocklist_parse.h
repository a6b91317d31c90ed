#pragma once
// The IP blocklist file's line syntax and the merge of its ranges. Internal
// to the blocklist loader; stateless and thread-safe.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qorv::torrent {

// An address in the blocklist's 16-byte form: IPv6 as it is, IPv4 as its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d). Ranges compare in plain byte order
// of this form.
using BlocklistAddress = std::array<uint8_t, 16>;

namespace detail {

// Byte order of two addresses, as two big-endian 64-bit words (std::array's
// own ordering calls memcmp per comparison, which dominates sorting a
// million ranges).
inline bool addressLess(const BlocklistAddress& a, const BlocklistAddress& b) {
  uint64_t a_hi, a_lo, b_hi, b_lo;
  std::memcpy(&a_hi, a.data(), 8);
  std::memcpy(&a_lo, a.data() + 8, 8);
  std::memcpy(&b_hi, b.data(), 8);
  std::memcpy(&b_lo, b.data() + 8, 8);
  a_hi = __builtin_bswap64(a_hi);
  b_hi = __builtin_bswap64(b_hi);
  if (a_hi != b_hi) return a_hi < b_hi;
  return __builtin_bswap64(a_lo) < __builtin_bswap64(b_lo);
}

// Why a line is not a rule. Each has its fixed message (lineErrorText).
enum class BlocklistLineError {
  kNone,
  kSyntax,        // neither CIDR, single address nor start-end range
  kBadEnd,        // the text after the last "-" is no address
  kBadStart,      // no address found before the last "-"
  kFamilyMismatch,
  kStartAfterEnd,
};
std::string_view lineErrorText(BlocklistLineError e);

struct BlocklistLine {
  BlocklistLineError error = BlocklistLineError::kNone;
  bool is_rule = false;  // false for blank and comment lines
  BlocklistAddress first{};
  BlocklistAddress last{};
  std::string_view description;  // points into the parsed line
};

// Parses one line (its line end already removed; trimmed here).
BlocklistLine parseIPBlocklistLine(std::string_view line);

// A textual IPv4 or IPv6 address without zone, in 16-byte form.
std::optional<BlocklistAddress> parseBlocklistAddress(std::string_view text);
// The 16-byte form of a 4- or 16-byte address; nullopt for any other length.
std::optional<BlocklistAddress> normalizedBlocklistIP(std::span<const uint8_t> address);
// 4 for IPv4 and IPv4-mapped IPv6, 6 for other addresses.
int blocklistIPFamily(const BlocklistAddress& a);

// A range as the loader keeps it: the description lives in a text arena.
struct PackedRange {
  BlocklistAddress first{};
  BlocklistAddress last{};
  uint32_t desc_offset = 0;
  uint32_t desc_size = 0;
};

// Sorts by first then last address and folds every range that overlaps the
// one before it (touching ranges stay apart). A fold of two different
// descriptions is described by kMergedRangeDescription. Gives the merged
// list with a fresh arena holding only the surviving descriptions.
void normalizeIPBlocklistRanges(std::vector<PackedRange>& ranges, std::string& arena);

inline constexpr std::string_view kMergedRangeDescription = "Qorv merged blocklist range";

}  // namespace detail
}  // namespace qorv::torrent
