#pragma once
// Tracker URL helpers shared by the tracker clients, the tier filters and
// the announcer: the parse every tracker rule starts from, the log label
// that stands for a tracker in log lines (never the whole URL: paths and
// queries carry passkeys), and the tier list type. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/url.h"

namespace qorv::torrent {

// Tracker tiers as metainfo and magnet links give them: an ordered list of
// tiers, each an ordered list of URL texts.
using TrackerTiers = std::vector<std::vector<std::string>>;

// The URL with surrounding white space trimmed, when it parses and has a
// host; nullopt otherwise. The scheme comes back lower-cased.
std::optional<network::URL> ParseTrackerURL(std::string_view text);

// The announcer's tracker label: "scheme://host[:port]" with the scheme
// lower-cased and no user information, path or query ("<invalid>" for a
// URL that does not parse). Unlike the task core's TrackerLogText it keeps
// the port, which tells apart two trackers on one host.
std::string TrackerLogLabel(std::string_view url);

}  // namespace qorv::torrent
