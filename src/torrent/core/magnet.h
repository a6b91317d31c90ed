#pragma once
// Magnet links: ParseMagnet checks a link under the metadata limits and
// turns it into a MagnetDescriptor; BuildMagnetURI makes the link of a
// metainfo (v1, v2 or hybrid). Links come from web pages and carry
// private-tracker passkeys: never log one whole. Pure; safe from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "torrent/core/metainfo_limits.h"

namespace qorv::torrent {

struct MagnetDescriptor {
  std::string URI{};          // the link, trimmed, placeholder trackers removed
  std::string DisplayName{};  // "dn", trimmed; may be empty
  std::string InfoHashV1{};   // 40 lower-case hex digits, or ""
  std::string InfoHashV2{};   // 64 lower-case hex digits (the SHA-256 digest), or ""
  std::vector<std::string> Trackers{};  // placeholders removed, normalised
  bool HasExplicitDiscovery = false;  // a tracker, peer address or metadata source
  bool HasProxySafeNonTrackerDiscovery = false;  // a peer address or an http(s) source
  std::vector<std::string> PeerAddresses{};  // "x.pe" values, trimmed, blanks dropped
  std::vector<std::string> WebSeeds{};       // "ws" values as given
};

// The query parameters of a link: each key with its values in order.
using MagnetParams = std::map<std::string, std::vector<std::string>>;

// BT_INVALID_MAGNET "parse_magnet", or the tracker normaliser's errors.
Result<MagnetDescriptor> ParseMagnet(std::string_view text, MetadataLimits limits = {});

// A "tr" value that, trimmed, is "DHT" in any case: never a tracker.
bool IsMagnetTrackerPlaceholder(std::string_view value);
// The link with the placeholder trackers removed and its query re-encoded;
// the text unchanged when it has none.
Result<std::string> StripMagnetTrackerPlaceholders(std::string_view text);
// Some value of one of the names is non-empty once trimmed.
bool HasNonEmptyMagnetParam(const MagnetParams& params, const std::vector<std::string_view>& names);
// A non-empty "x.pe", or an "xs"/"as" that is a proxy-safe http(s) URL.
bool HasProxySafeMagnetNonTrackerDiscovery(const MagnetParams& params);

// The syntax layer: a "magnet:" link's hashes, first "dn", all "tr" and
// every parameter, percent-decoded. Plain errors.
struct MagnetLink {
  std::string InfoHashV1{};  // lower-case hex, or ""
  std::string InfoHashV2{};  // lower-case hex of the digest, or ""
  std::string DisplayName{};
  std::vector<std::string> Trackers{};
  MagnetParams Params;
};
Result<MagnetLink> ParseMagnetLink(std::string_view text);

// The link of a metainfo: "magnet:?xt=urn:btih:<v1>&xt=urn:btmh:1220<v2>"
// for the hashes it has, then "dn" and "tr" form-encoded in key order.
// Plain errors (undecodable metainfo, or neither hash).
Result<std::string> BuildMagnetURI(std::string_view metainfo);

// Form encoding as URL query values use it: unreserved bytes kept, space as
// "+", everything else %XX.
std::string QueryEscape(std::string_view s);
// The query of a URL as key -> values; the first bad escape or ";"
// separator is an error.
Result<MagnetParams> ParseQuery(std::string_view raw_query);
// Keys in sorted order, "key=value" pairs joined by "&".
std::string EncodeQuery(const MagnetParams& params);

}  // namespace qorv::torrent
