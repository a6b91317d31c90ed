// File-name candidates of the probe: Content-Disposition, the query and the
// path of the final and of the probe's own URL, each scored, and the
// normalisation that makes a candidate safe to use as a plain file name.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "downloader/probe_attempt.h"
#include "network/url.h"

namespace qorv::downloader {
namespace {

// Characters that no file name on the user's systems may hold.
constexpr std::string_view kReservedNameChars = "<>:\"/\\|?*";

// Query keys that sites use for the file name, in order of trust.
constexpr std::array<std::string_view, 8> kQueryNameKeys = {
    "filename", "file_name", "download_filename", "download_name", "name", "file", "download", "attname",
};

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The longest extension kept whole when a name is shortened; a longer one is
// part of the name.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// The first `n` bytes of `s`, cut back to a UTF-8 character boundary (a
// character has at most three continuation bytes; text that is no UTF-8 is
// cut where it is).
std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t cut = n;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = n;
  return s.substr(0, cut);
}

// A name of at most kMaxCandidateFileNameBytes: the stem is cut at a
// character boundary and the extension (".pdf") kept, so the file still opens
// with its program.
std::string shortenedName(std::string name) {
  if (name.size() <= kMaxCandidateFileNameBytes) return name;
  std::string_view whole = name;
  std::string_view ext;
  if (auto dot = whole.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                   whole.size() - dot <= kMaxKeptExtensionBytes) {
    ext = whole.substr(dot);
  }
  std::string_view stem = whole.substr(0, whole.size() - ext.size());
  std::string out(TrimSpace(utf8Prefix(stem, kMaxCandidateFileNameBytes - ext.size())));
  out += ext;
  return out;
}

// The last element of a slash-separated path; "/" for a path of slashes only,
// "." for an empty one.
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? "/" : std::string(p);
}

// Form decoding of a query component: "+" is a space; nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string plus;
  plus.reserve(s.size());
  for (char c : s) plus += (c == '+') ? ' ' : c;
  return network::PercentDecode(plus);
}

// The first value of each key of a raw query, in order of first appearance.
// Pairs that hold a ";" or a bad escape are skipped, as servers disagree on
// what they mean.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::string_view part = raw.substr(0, raw.find('&'));
    raw.remove_prefix(std::min(raw.size(), part.size() + 1));
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::string_view k = part.substr(0, part.find('='));
    std::string_view v = k.size() < part.size() ? part.substr(k.size() + 1) : std::string_view();
    auto key = queryUnescape(k);
    auto value = queryUnescape(v);
    if (!key || !value) continue;
    bool seen = false;
    for (const auto& [ek, ev] : out) seen = seen || ek == *key;
    if (!seen) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string queryValue(const std::vector<std::pair<std::string, std::string>>& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace

std::string normalizeCandidateFileName(std::string_view raw, bool percent_decode) {
  std::string name = trimmed(raw);
  if (name.empty()) return {};
  if (percent_decode && name.find('%') != std::string::npos) {
    if (auto dec = network::PercentDecode(name); dec && !dec->empty()) name = std::move(*dec);
  }
  name = trimmed(name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  name = baseName(name);
  std::string visible;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) visible += c;
  }
  name = trimmed(visible);
  for (char& c : name) {
    if (kReservedNameChars.find(c) != std::string_view::npos) c = '_';
  }
  name = trimmed(name);
  if (name.empty() || name == "." || name == "..") return {};
  return shortenedName(std::move(name));
}

std::string extractRawContentDispositionFilename(std::string_view value) {
  std::string lower = ToLowerASCII(value);
  constexpr std::string_view kKey = "filename=";
  auto at = lower.find(kKey);
  if (at == std::string::npos) return {};
  std::string_view rest = TrimSpace(value.substr(at + kKey.size()));
  rest = rest.substr(0, rest.find(';'));
  constexpr std::string_view kCut = " \t\r\n\"'";
  auto b = rest.find_first_not_of(kCut);
  if (b == std::string_view::npos) return {};
  auto e = rest.find_last_not_of(kCut);
  return std::string(rest.substr(b, e - b + 1));
}

std::string extractFileNameFromContentDisposition(std::string_view value) {
  if (value.empty()) return {};
  // A charset-encoded parameter is decoded by the parser; decoding the
  // result again would corrupt names that hold a literal "%".
  bool percent_decode = ToLowerASCII(value).find("filename*") == std::string::npos;
  if (auto mt = parseMediaType(value)) {
    if (auto it = mt->Params.find("filename"); it != mt->Params.end()) {
      if (auto name = normalizeCandidateFileName(it->second, percent_decode); !name.empty()) return name;
    }
  }
  return normalizeCandidateFileName(extractRawContentDispositionFilename(value), percent_decode);
}

std::string fileNameFromURLQuery(const network::URL& url) {
  auto q = parseQuery(url.RawQuery);
  if (q.empty()) return {};
  if (auto name = extractFileNameFromContentDisposition(trimmed(queryValue(q, "response-content-disposition")));
      !name.empty()) {
    return name;
  }
  for (auto key : kQueryNameKeys) {
    if (auto name = normalizeCandidateFileName(trimmed(queryValue(q, key)), false); !name.empty()) return name;
  }
  return {};
}

std::string fileNameFromURLPath(const network::URL& url) {
  if (url.Path.empty()) return {};
  std::string base = baseName(url.Path);
  if (base == "/" || base == ".") return {};
  return normalizeCandidateFileName(base, false);
}

NameCandidate fileNameCandidate(const network::Response& resp, std::string_view probe_url) {
  if (auto n = extractFileNameFromContentDisposition(resp.Headers.Get("Content-Disposition")); !n.empty()) {
    return {n, kScoreContentDisposition};
  }
  if (auto n = fileNameFromURLQuery(resp.Req.Url); !n.empty()) return {n, kScoreFinalURLQuery};
  if (auto n = fileNameFromURLPath(resp.Req.Url); !n.empty()) return {n, kScoreFinalURLPath};
  if (auto own = network::ParseURL(probe_url)) {
    if (auto n = fileNameFromURLQuery(*own); !n.empty()) return {n, kScoreProbeURLQuery};
    if (auto n = fileNameFromURLPath(*own); !n.empty()) return {n, kScoreProbeURLPath};
  }
  return {};
}

NameCandidate mergeFileNameCandidate(NameCandidate current, const network::Response& resp,
                                     std::string_view probe_url) {
  NameCandidate next = fileNameCandidate(resp, probe_url);
  // On equal scores the later answer wins: it is closer to the final one.
  if (!next.Name.empty() && next.Score >= current.Score) return next;
  return current;
}

}  // namespace qorv::downloader
