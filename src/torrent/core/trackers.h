#pragma once
// Tracker and web-seed URL helpers shared by the metainfo and magnet
// parsers, the peer sources, the engine adapter and the task details.
// Tracker URLs may carry private-tracker passkeys: never log one whole
// (TrackerLogText gives the loggable part). Pure; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "torrent/core/metainfo_limits.h"
#include "torrent/core/records.h"

namespace qorv::torrent {

// Trims, drops blanks and case-insensitive repeats, and checks count,
// length, encoding, syntax and scheme (http, https, udp, udp4, udp6, ws,
// wss). BT_METADATA_LIMIT / BT_INVALID_METAINFO, "validate_trackers".
Result<std::vector<std::string>> NormalizeTrackerURLs(const std::vector<std::string>& urls,
                                                      MetadataLimits limits);

// Which tracker transports the user allows. TCP is the master switch of
// http, https, ws and wss; UDP alone governs udp, udp4 and udp6.
struct TrackerProtocolPolicy {
  bool TCP = true;
  bool UDP = true;
  bool HTTP = true;
  bool HTTPS = true;
  bool WS = true;
  bool WSS = true;
};

// No policy allows everything; otherwise the trimmed URL must parse with a
// host and have an allowed scheme.
bool TrackerURLAllowedByProtocol(std::string_view url, const TrackerProtocolPolicy* policy);
// A new list of the allowed URLs, text unchanged, order and repeats kept;
// without a policy a copy of the whole list.
std::vector<std::string> FilterTrackerURLsByProtocol(const std::vector<std::string>& urls,
                                                     const TrackerProtocolPolicy* policy);
// Every tier filtered, empty tiers dropped; without a policy the tiers as
// they are.
std::vector<std::vector<std::string>> FilterTrackerTiersByProtocol(
    const std::vector<std::vector<std::string>>& tiers, const TrackerProtocolPolicy* policy);

// An http or https URL (scheme in any case) with a host, once trimmed: one
// that can be reached through a SOCKS5 proxy.
bool IsProxySafeHTTPURL(std::string_view url);
// Each tier cut to its proxy-safe URLs (text unchanged), empty tiers dropped.
std::vector<std::vector<std::string>> FilterProxySafeTrackerTiers(
    const std::vector<std::vector<std::string>>& tiers);

// One "pending" row per distinct trimmed URL in tier order; source
// "torrent" for URLs in `own_trackers` (trimmed, exact), else "global".
std::vector<TrackerDetail> TrackerDetailsFromTiers(const std::vector<std::vector<std::string>>& tiers,
                                                   const std::vector<std::string>& own_trackers);

// Trimmed http(s) URLs with a host, blanks and exact repeats dropped, order
// kept.
std::vector<std::string> NormalizeWebSeedURLs(const std::vector<std::string>& urls);
// A task's web seeds: the metainfo's URL list, then the magnet link's "ws"
// values, normalised. Unreadable inputs add nothing; never fails.
std::vector<std::string> WebSeedURLsFromTaskSources(std::string_view metainfo, std::string_view magnet_uri);

// "scheme://host" of a URL, lower-cased, for log lines; "" when it does not
// parse.
std::string TrackerLogText(std::string_view url);

}  // namespace qorv::torrent
