/*
 * Turns magnet text into a checked descriptor and, the other way, builds a link from a metainfo.
 * ParseMagnet checks length and encoding on the raw text first, then lets ParseMagnetLink do the
 * syntax, and last filters and normalises the trackers. Placeholder trackers are dropped from both
 * the tracker list and the stored URI, so the two agree. Web seeds are gathered separately, from a
 * task's metainfo and its link together.
 */
#include "torrent/core/magnet.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/detail/utf8.h"
#include "torrent/core/error.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/metainfo_decode.h"
#include "torrent/core/trackers.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kParseOp = "parse_magnet";
constexpr std::string_view kPlaceholder = "dht";

Error invalidMagnet(std::string text) { return NewErrorText(kErrInvalidMagnet, kParseOp, "", "", std::move(text)); }

// Looks the key up without inserting it, so an absent parameter reads as an empty list and callers
// can loop over it directly.
std::vector<std::string> paramValues(const MagnetParams& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? std::vector<std::string>() : it->second;
}

}  // namespace

bool IsMagnetTrackerPlaceholder(std::string_view value) {
  std::string_view t = TrimSpace(value);
  return t.size() == kPlaceholder.size() && ToLowerASCII(t) == kPlaceholder;
}

bool HasNonEmptyMagnetParam(const MagnetParams& params, const std::vector<std::string_view>& names) {
  for (auto name : names) {
    for (const auto& v : paramValues(params, name)) {
      if (!TrimSpace(v).empty()) return true;
    }
  }
  return false;
}

bool HasProxySafeMagnetNonTrackerDiscovery(const MagnetParams& params) {
  if (HasNonEmptyMagnetParam(params, {"x.pe"})) return true;
  for (auto name : {"xs", "as"}) {
    for (const auto& v : paramValues(params, name)) {
      if (IsProxySafeHTTPURL(v)) return true;
    }
  }
  return false;
}

Result<MagnetDescriptor> ParseMagnet(std::string_view text, MetadataLimits limits) {
  limits = NormalizeMetadataLimits(limits);
  // The limit counts the text as given, surrounding blanks included, and is applied before any
  // parsing work.
  if (text.empty() || static_cast<int64_t>(text.size()) > limits.MaxMagnetBytes) {
    return Fail(invalidMagnet(fmt::format("magnet 长度必须在 1 到 {} 字节之间", limits.MaxMagnetBytes)));
  }
  if (!detail::validTextUTF8(text)) return Fail(invalidMagnet("magnet 不是有效 UTF-8 或包含 NUL"));
  const std::string_view trimmed = TrimSpace(text);
  auto link = ParseMagnetLink(trimmed);
  if (!link) return Fail(NewError(kErrInvalidMagnet, kParseOp, "", "", link.error()));
  if (link->InfoHashV1.empty() && link->InfoHashV2.empty()) {
    return Fail(invalidMagnet("magnet 缺少 btih 或 btmh InfoHash"));
  }
  std::vector<std::string> trackers;
  for (const auto& tr : link->Trackers) {
    if (!IsMagnetTrackerPlaceholder(tr)) trackers.push_back(tr);
  }
  auto normalized = NormalizeTrackerURLs(trackers, limits);
  // The normaliser's error is passed on with its own code, unlike the syntax errors, which are
  // wrapped as BT_INVALID_MAGNET.
  if (!normalized) return Fail(normalized.error());

  MagnetDescriptor d;
  // Equal counts mean no placeholder was dropped, so the link keeps its original spelling. Only
  // otherwise is the query re-encoded, which may change parameter order and escapes.
  if (trackers.size() == link->Trackers.size()) {
    d.URI = std::string(trimmed);
  } else {
    auto stripped = StripMagnetTrackerPlaceholders(trimmed);
    if (!stripped) return Fail(NewError(kErrInvalidMagnet, kParseOp, "", "", stripped.error()));
    d.URI = std::move(*stripped);
  }
  d.DisplayName = std::string(TrimSpace(link->DisplayName));
  // The earlier check saw the text before percent-decoding. A "dn" of %FF is plain ASCII there but
  // decodes to a byte that is not valid UTF-8.
  if (!d.DisplayName.empty() && !detail::validTextUTF8(d.DisplayName)) {
    return Fail(invalidMagnet("magnet 显示名称无效"));
  }
  d.InfoHashV1 = link->InfoHashV1;
  d.InfoHashV2 = link->InfoHashV2;
  d.Trackers = std::move(*normalized);
  d.HasProxySafeNonTrackerDiscovery = HasProxySafeMagnetNonTrackerDiscovery(link->Params);
  // Any non-blank "xs" or "as" counts here, while the proxy flag above also asks for a proxy-safe
  // http(s) URL, so this flag can be true with that one false.
  d.HasExplicitDiscovery = !d.Trackers.empty() || HasNonEmptyMagnetParam(link->Params, {"x.pe", "xs", "as"});
  for (const auto& pe : paramValues(link->Params, "x.pe")) {
    std::string_view t = TrimSpace(pe);
    if (!t.empty()) d.PeerAddresses.emplace_back(t);
  }
  d.WebSeeds = paramValues(link->Params, "ws");
  return d;
}

Result<std::string> BuildMagnetURI(std::string_view metainfo) {
  auto m = DecodeMetainfo(metainfo);
  if (!m) return Fail(m.error());
  lt::bdecode_node holder;
  // The holder keeps the decoded tree alive for as long as info is used.
  auto info = DecodeInfo(m->info_raw, holder);
  if (!info) return Fail(info.error());
  std::vector<std::string> xts;
  // The hashes cover the info bytes exactly as they stand in the metainfo; a re-encoded dictionary
  // could hash differently. A hybrid torrent adds both entries, v1 first.
  if (info->HasV1Data()) xts.push_back("xt=urn:btih:" + SHA1Hex(m->info_raw));
  if (info->meta_version == 2) xts.push_back("xt=urn:btmh:1220" + SHA256Hex(m->info_raw));
  if (xts.empty()) return Fail(Error::New("metainfo 缺少 v1/v2 InfoHash"));

  MagnetParams rest;
  const std::string& name = !info->name_utf8.empty() ? info->name_utf8 : info->name;
  if (!name.empty()) rest["dn"].push_back(name);
  std::vector<std::string> trackers;
  auto add = [&](const std::string& url) {
    // Keeps the first occurrence of each URL, so tier order survives the flattening.
    if (!url.empty() && std::find(trackers.begin(), trackers.end(), url) == trackers.end()) trackers.push_back(url);
  };
  for (const auto& tier : m->announce_list) {
    for (const auto& url : tier) add(url);
  }
  // The single announce URL counts only when the list gave no non-empty URL.
  if (trackers.empty()) add(m->announce);
  if (!trackers.empty()) rest["tr"] = std::move(trackers);

  std::string out = "magnet:?";
  // The "xt" entries are joined by hand because EncodeQuery would write their colons as %3A and
  // sort them behind "dn" and "tr".
  for (size_t i = 0; i < xts.size(); ++i) out += (i ? "&" : "") + xts[i];
  if (std::string tail = EncodeQuery(rest); !tail.empty()) out += "&" + tail;
  return out;
}

std::vector<std::string> WebSeedURLsFromTaskSources(std::string_view metainfo, std::string_view magnet_uri) {
  std::vector<std::string> urls;
  if (!metainfo.empty()) {
    // A metainfo or link that does not parse adds no URLs and raises no error, so the other source
    // still counts.
    if (auto m = DecodeMetainfo(metainfo)) urls = m->url_list;
  }
  if (!TrimSpace(magnet_uri).empty()) {
    if (auto link = ParseMagnetLink(TrimSpace(magnet_uri))) {
      for (const auto& ws : paramValues(link->Params, "ws")) urls.push_back(ws);
    }
  }
  return NormalizeWebSeedURLs(urls);
}

}  // namespace qorv::torrent
