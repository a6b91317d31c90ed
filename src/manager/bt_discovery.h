#pragma once
// The strict SOCKS5 discovery rule for magnet inspections: while the
// no-direct-connection mode is on, DHT is off and every peer must be found
// through the proxy, so a magnet may only be inspected when it names a
// proxy-safe source (an x.pe peer, an http(s) metadata source, an http(s)
// tracker the protocol switches allow) or, with public discovery, when an
// allowed http(s) global tracker is in use. A magnet that names no
// discovery at all is left to the metadata service, which asks the caller
// to allow public discovery. Pure; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/app_settings.h"

namespace qorv::manager {

// Trimmed, parses, has a host, scheme http or https (any case).
bool isProxySafeTrackerURL(std::string_view url);
bool hasProxySafeGlobalTracker(const std::vector<std::string>& urls);

// Null settings or the strict mode off: passes without parsing. A magnet
// that does not parse: the parser's BT_INVALID_MAGNET. Refused:
// BT_INSPECTION_CLIENT_ERROR "start_magnet_inspection".
Status validateBTMagnetDiscoveryForSettings(std::string_view magnet_uri, bool allow_public_discovery,
                                            const config::AppSettings* settings);

}  // namespace qorv::manager
