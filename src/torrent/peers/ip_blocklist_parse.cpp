/*
 * Turns the text of a blocklist into sorted address ranges that do not overlap, in two stages.
 * parseIPBlocklistLine reads one line as a CIDR block, a single address or a start-end range, and
 * gives both ends inclusive as 16 bytes. IPv4 is held in IPv6-mapped form, so one comparison
 * orders both families. Once the lines are collected, normalizeIPBlocklistRanges sorts and merges
 * the ranges and rebuilds the text arena their descriptions point into. Nothing is shared between
 * calls; the caller owns the vector and the arena and must pass them together.
 */
#include "torrent/peers/detail/ip_blocklist_parse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/quote.h"

namespace qorv::torrent::detail {

namespace {

// The longest textual IPv6 address (INET6_ADDRSTRLEN without its NUL); no
// longer text can be an address, which keeps the description search of a
// long line linear.
constexpr size_t kMaxAddressText = 45;
// Stands in desc_offset, during normalization only, for a range merged from parts with different
// descriptions. The last loop of normalizeIPBlocklistRanges replaces it with a real offset.
constexpr uint32_t kMergedMark = std::numeric_limits<uint32_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Dotted decimal with exactly four parts of 0-255 and no leading zeros.
bool parseIPv4(std::string_view s, uint8_t out[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    // At most three digits are taken, so value cannot pass 999. In "1234" the loop stops after 123
    // and the digit check below refuses the part.
    unsigned value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + unsigned(s[i++] - '0');
    const size_t digits = i - start;
    // "0" is accepted, while "01" and "256" are not.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    if (i < s.size() && isDigit(s[i])) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

BlocklistAddress mappedIPv4(const uint8_t v4[4]) {
  BlocklistAddress a{};
  a[10] = 0xFF;
  a[11] = 0xFF;
  std::memcpy(a.data() + 12, v4, 4);
  return a;
}

// Like parseBlocklistAddress, and also says whether the text was IPv4.
std::optional<BlocklistAddress> parseAddress(std::string_view text, bool* was_v4) {
  uint8_t v4[4];
  if (parseIPv4(text, v4)) {
    if (was_v4 != nullptr) *was_v4 = true;
    return mappedIPv4(v4);
  }
  // The upper bound also keeps the copy below inside buf, with one byte left for the NUL that
  // inet_pton needs.
  if (text.size() < 2 || text.size() > kMaxAddressText || text.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  char buf[kMaxAddressText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  BlocklistAddress a{};
  if (::inet_pton(AF_INET6, buf, a.data()) != 1) return std::nullopt;
  if (was_v4 != nullptr) *was_v4 = false;
  return a;
}

// "address/bits"; host bits of the address are ignored.
std::optional<std::pair<BlocklistAddress, BlocklistAddress>> parseCIDR(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits_text = s.substr(slash + 1);
  // Three digits at most keep bits under 1000, so it cannot overflow before the range check. "0"
  // is valid, "08" is not.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0') ||
      !std::all_of(bits_text.begin(), bits_text.end(), isDigit)) {
    return std::nullopt;
  }
  bool v4 = false;
  auto addr = parseAddress(s.substr(0, slash), &v4);
  if (!addr) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) bits = bits * 10 + (c - '0');
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  if (v4) bits += 96;
  BlocklistAddress first = *addr, last = *addr;
  for (int bit = bits; bit < 128; ++bit) {
    // Bit 0 is the highest bit of byte 0; bit 121 is mask 0x40 in byte 15.
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    first[bit / 8] &= static_cast<uint8_t>(~mask);
    last[bit / 8] |= mask;
  }
  return std::make_pair(first, last);
}

BlocklistLine lineError(BlocklistLineError e) {
  BlocklistLine out;
  out.error = e;
  return out;
}

// The start part of a range: an address, or a description, ":" and an
// address (the first ":" whose remainder is one, so a description may hold
// ":" and "-" itself).
bool parseRangeStart(std::string_view part, BlocklistAddress& start, std::string_view& description) {
  // The whole part is tried first, or the colons of a plain IPv6 start would be taken for the end
  // of a description.
  if (auto a = parseAddress(part, nullptr)) {
    start = *a;
    description = {};
    return true;
  }
  for (size_t colon = part.find(':'); colon != std::string_view::npos; colon = part.find(':', colon + 1)) {
    std::string_view rest = TrimSpace(part.substr(colon + 1));
    // Too long for an address, but a later colon leaves a shorter remainder, so the search goes
    // on.
    if (rest.size() > kMaxAddressText) continue;
    if (auto a = parseAddress(rest, nullptr)) {
      start = *a;
      description = TrimSpace(part.substr(0, colon));
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view lineErrorText(BlocklistLineError e) {
  switch (e) {
    case BlocklistLineError::kNone: return "";
    case BlocklistLineError::kSyntax: return "仅支持 CIDR、单 IP 或 start-end 范围";
    case BlocklistLineError::kBadEnd: return "范围结束 IP 无效";
    case BlocklistLineError::kBadStart: return "范围起始 IP 无效";
    case BlocklistLineError::kFamilyMismatch: return "范围两端的 IP 地址族不一致";
    case BlocklistLineError::kStartAfterEnd: return "范围起始 IP 大于结束 IP";
  }
  return "";
}

std::optional<BlocklistAddress> parseBlocklistAddress(std::string_view text) {
  return parseAddress(text, nullptr);
}

// Brings raw address bytes, first octet first, into the form the parsed ranges use. A length other
// than 4 or 16 gives no address.
std::optional<BlocklistAddress> normalizedBlocklistIP(std::span<const uint8_t> address) {
  if (address.size() == 4) return mappedIPv4(address.data());
  if (address.size() != 16) return std::nullopt;
  BlocklistAddress a{};
  std::memcpy(a.data(), address.data(), 16);
  return a;
}

// Judges by the bytes alone, so an IPv6 text in mapped form counts as family 4 and may be paired
// with an IPv4 end.
int blocklistIPFamily(const BlocklistAddress& a) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.data(), kMappedPrefix, sizeof(kMappedPrefix)) == 0 ? 4 : 6;
}

BlocklistLine parseIPBlocklistLine(std::string_view raw) {
  const std::string_view line = TrimSpace(raw);
  BlocklistLine out;
  if (line.empty() || line.front() == '#' || line.front() == ';') return out;
  out.is_rule = true;
  // The whole line describes the rule unless a start-end range brings its own description.
  out.description = line;
  if (auto cidr = parseCIDR(line)) {
    out.first = cidr->first;
    out.last = cidr->second;
    return out;
  }
  if (auto single = parseAddress(line, nullptr)) {
    out.first = out.last = *single;
    return out;
  }
  const size_t dash = line.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash == line.size() - 1) {
    return lineError(BlocklistLineError::kSyntax);
  }
  auto end = parseAddress(TrimSpace(line.substr(dash + 1)), nullptr);
  if (!end) return lineError(BlocklistLineError::kBadEnd);
  std::string_view description;
  if (!parseRangeStart(TrimSpace(line.substr(0, dash)), out.first, description)) {
    // lineError starts from a fresh result, so a failed line carries none of the fields filled so
    // far.
    return lineError(BlocklistLineError::kBadStart);
  }
  out.last = *end;
  if (blocklistIPFamily(out.first) != blocklistIPFamily(out.last)) {
    return lineError(BlocklistLineError::kFamilyMismatch);
  }
  if (addressLess(out.last, out.first)) return lineError(BlocklistLineError::kStartAfterEnd);
  if (!description.empty()) out.description = description;
  return out;
}

void normalizeIPBlocklistRanges(std::vector<PackedRange>& ranges, std::string& arena) {
  auto before = [](const PackedRange& a, const PackedRange& b) {
    if (a.first != b.first) return addressLess(a.first, b.first);
    return addressLess(a.last, b.last);
  };
  // Published lists usually come sorted already.
  if (!std::is_sorted(ranges.begin(), ranges.end(), before)) std::sort(ranges.begin(), ranges.end(), before);
  // Reads through the old arena, which must stay unchanged until the last loop has copied every
  // description out.
  auto text = [&](const PackedRange& r) {
    return std::string_view(arena).substr(r.desc_offset, r.desc_size);
  };
  // The merged ranges gather at the front of the same vector. kept never passes i, so no unread
  // range is overwritten.
  size_t kept = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const PackedRange& r = ranges[i];
    if (kept > 0 && !addressLess(ranges[kept - 1].last, r.first)) {
      PackedRange& out = ranges[kept - 1];
      // A range lying inside the kept one must not shorten it.
      if (addressLess(out.last, r.last)) out.last = r.last;
      // The mark is tested first because text() on a marked range would pass substr an offset that
      // is not a real one. Parts with equal texts keep their description.
      if (out.desc_offset != kMergedMark && text(out) != text(r)) out.desc_offset = kMergedMark;
      continue;
    }
    ranges[kept++] = r;
  }
  ranges.resize(kept);
  ranges.shrink_to_fit();

  // The shared text for merged ranges goes in first, so each marked range can point at offset 0
  // without a copy of its own.
  std::string fresh(kMergedRangeDescription);
  for (PackedRange& r : ranges) {
    if (r.desc_offset == kMergedMark) {
      r.desc_offset = 0;
      r.desc_size = static_cast<uint32_t>(kMergedRangeDescription.size());
      continue;
    }
    // The old text has to be looked up before desc_offset is overwritten with its place in the new
    // arena.
    std::string_view d = text(r);
    r.desc_offset = static_cast<uint32_t>(fresh.size());
    fresh.append(d);
  }
  arena = std::move(fresh);
}

}  // namespace qorv::torrent::detail
