// The syntax of magnet links: the URL shell, its query, and the "xt" hashes.

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/magnet.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kBtihPrefix = "urn:btih:";
constexpr std::string_view kBtmhPrefix = "urn:btmh:";
// A SHA-256 multihash: code 0x12, length 0x20, then the digest.
constexpr std::string_view kSHA256MultihashPrefix = "1220";

// The value of one hex digit in either case, or -1, which isHex and queryUnescape take as the sign
// of a bad digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for empty text as well, so callers must check the length themselves.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return hexValue(c) >= 0; });
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which bytes from 0x80 up can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 4648 base32 of 20 bytes (32 characters, no padding) as hex.
std::optional<std::string> base32ToHex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // 32 characters of 5 bits are 160 bits, exactly 20 bytes, so no bits are left over at the end.
  if (s.size() != 32) return std::nullopt;
  std::string bytes;
  uint64_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    // Bits enter on the right and whole bytes leave from the top. "MZ" gives 12 and 25, so acc is
    // 12 * 32 + 25 = 409 with 10 bits; shifting by 2 yields 102 (0x66) and leaves 2 bits waiting.
    // Older bits fall off the unsigned accumulator harmlessly, as the mask keeps just the 8
    // wanted.
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

// Percent-decoding of one query component: "+" is a space.
Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be present: "%4" fails here, while "%41" passes and becomes 4 * 16 + 1 =
      // 65, the letter A.
      if (i + 2 >= s.size()) return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i))));
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment steps past the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The parts of a "scheme:opaque?query#fragment" text.
struct LinkShell {
  std::string scheme;  // lower case
  std::string opaque;
  std::string raw_query;
  bool has_fragment = false;
  std::string raw_fragment;
};

Result<LinkShell> splitLink(std::string_view text) {
  for (unsigned char c : text) {
    // Rejects tabs, line breaks and NUL anywhere in the link. Spaces and bytes from 0x80 up pass.
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("net/url: invalid control character in URL"));
  }
  LinkShell shell;
  // The fragment is cut off before the query is looked for, so a "?" or "&" behind the "#" never
  // counts as part of the query.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    shell.has_fragment = true;
    shell.raw_fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  size_t colon = text.find(':');
  // Empty text has no colon and stops at the first test, so text[0] is read only when a character
  // exists.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return Fail(Errorf("parse {}: missing protocol scheme", Quote(text)));
  }
  for (unsigned char c : text.substr(0, colon)) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
      return Fail(Errorf("parse {}: first path segment in URL cannot contain colon", Quote(text)));
    }
  }
  shell.scheme = lowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Only the first "?" divides; later ones stay in the query as ordinary characters.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    shell.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  shell.opaque = std::string(rest);
  return shell;
}

// Puts the parts back together. An empty query loses its "?", but a bare "#" survives through
// has_fragment. The scheme comes out in lower case, as splitLink stored it.
std::string joinShell(const LinkShell& shell) {
  std::string out = shell.scheme + ":" + shell.opaque;
  if (!shell.raw_query.empty()) out += "?" + shell.raw_query;
  if (shell.has_fragment) out += "#" + shell.raw_fragment;
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Each byte is encoded on its own, so a multi-byte UTF-8 character becomes several escapes:
    // the bytes C3 A9 turn into "%C3%A9".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

Result<MagnetParams> ParseQuery(std::string_view raw_query) {
  MagnetParams params;
  Error first;
  size_t pos = 0;
  // The "<=" lets pos rest on the end for one last, empty piece. For "a=1&" the first round ends
  // with pos 4, the second finds an empty pair and sets pos to 5, which stops the loop. substr
  // accepts a start equal to the size.
  while (pos <= raw_query.size()) {
    size_t amp = raw_query.find('&', pos);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    // Tested before decoding, so an escaped semicolon (%3B) inside a value is allowed.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    // A pair without "=" is a key with an empty value; with "=", only the first one divides, so
    // values may hold more of them.
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      // Only the first error is kept. Scanning goes on, but one bad pair makes the whole query
      // fail below.
      if (!first) first = key ? value.error() : key.error();
      continue;
    }
    params[*key].push_back(std::move(*value));
  }
  if (first) return Fail(first);
  return params;
}

std::string EncodeQuery(const MagnetParams& params) {
  std::string out;
  for (const auto& [key, values] : params) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

Result<MagnetLink> ParseMagnetLink(std::string_view text) {
  auto shell = splitLink(text);
  if (!shell) return Fail(shell.error());
  if (shell->scheme != "magnet") return Fail(Errorf("不是 magnet 链接: scheme {}", Quote(shell->scheme)));
  auto params = ParseQuery(shell->raw_query);
  if (!params) return Fail(Wrapf("magnet 查询参数无效: {}", params.error()));
  MagnetLink link;
  if (auto it = params->find("xt"); it != params->end()) {
    for (const auto& xt : it->second) {
      // Both prefixes are nine characters long, so one cut serves both comparisons. The prefix may
      // be in any case, and an "xt" of another kind is ignored.
      const std::string lower = lowerASCII(xt.substr(0, kBtihPrefix.size()));
      if (lower == kBtihPrefix) {
        // A second btih is refused even if it repeats the same hash.
        if (!link.InfoHashV1.empty()) return Fail(Error::New("magnet 包含多个 btih InfoHash"));
        std::string_view h = std::string_view(xt).substr(kBtihPrefix.size());
        // 40 characters are read as hex and 32 as base32. Both are stored as 40 lower-case hex
        // digits, so the same hash compares equal whichever way it was written.
        if (h.size() == 40 && isHex(h)) {
          link.InfoHashV1 = lowerASCII(h);
        } else if (auto hex = base32ToHex(h)) {
          link.InfoHashV1 = *hex;
        } else {
          return Fail(Errorf("btih InfoHash 无效: {}", Quote(h)));
        }
      } else if (lower == kBtmhPrefix) {
        if (!link.InfoHashV2.empty()) return Fail(Error::New("magnet 包含多个 btmh InfoHash"));
        std::string_view h = std::string_view(xt).substr(kBtmhPrefix.size());
        // The full value is 4 + 64 = 68 hex digits. Only the 64 digest digits are stored, without
        // the multihash prefix.
        if (h.size() != kSHA256MultihashPrefix.size() + 64 || !isHex(h) ||
            lowerASCII(h.substr(0, kSHA256MultihashPrefix.size())) != kSHA256MultihashPrefix) {
          return Fail(Errorf("btmh InfoHash 必须是 SHA-256 multihash: {}", Quote(h)));
        }
        link.InfoHashV2 = lowerASCII(h.substr(kSHA256MultihashPrefix.size()));
      }
    }
  }
  if (auto it = params->find("dn"); it != params->end() && !it->second.empty()) link.DisplayName = it->second.front();
  if (auto it = params->find("tr"); it != params->end()) link.Trackers = it->second;
  // Must come last: the lookups above still read from params.
  link.Params = std::move(*params);
  return link;
}

Result<std::string> StripMagnetTrackerPlaceholders(std::string_view text) {
  auto shell = splitLink(text);
  if (!shell) return Fail(Wrapf("magnet URL 无效: {}", shell.error()));
  auto params = ParseQuery(shell->raw_query);
  if (!params) return Fail(Wrapf("magnet 查询参数无效: {}", params.error()));
  auto it = params->find("tr");
  if (it == params->end()) return std::string(text);
  std::vector<std::string> kept;
  for (const auto& v : it->second) {
    if (!IsMagnetTrackerPlaceholder(v)) kept.push_back(v);
  }
  // Nothing was dropped, so the caller gets its text back byte for byte instead of a re-encoded
  // form.
  if (kept.size() == it->second.size()) return std::string(text);
  if (kept.empty()) {
    params->erase(it);
  } else {
    it->second = std::move(kept);
  }
  // Keys come out sorted and colons escaped, so "tr=dht&xt=urn:btih:..." becomes
  // "xt=urn%3Abtih%3A...", which ParseMagnetLink decodes to the same hash. When nothing but
  // placeholders was there, the query is empty and joinShell drops the "?".
  shell->raw_query = EncodeQuery(*params);
  return joinShell(*shell);
}

}  // namespace qorv::torrent
