// The strict SOCKS5 discovery rule for magnet inspections.

#include "manager/bt_discovery.h"

#include "base/quote.h"
#include "manager/bt_config.h"
#include "network/url.h"
#include "torrent/core/error.h"
#include "torrent/core/magnet.h"
#include "torrent/core/trackers.h"

namespace qorv::manager {

namespace {
constexpr std::string_view kNoProxySafeDiscovery =
    "严格 SOCKS5 防直连模式已关闭 DHT，且 magnet 没有可用代理发现源；请提供 HTTP(S) Tracker、x.pe 或 HTTP(S) metadata "
    "source";
}  // namespace

bool isProxySafeTrackerURL(std::string_view url) {
  auto parsed = network::ParseURL(TrimSpace(url));
  if (!parsed || parsed->Hostname().empty()) return false;
  return parsed->Scheme == "http" || parsed->Scheme == "https";
}

// An empty list gives false, so a filter that removed every tracker counts as having no source.
bool hasProxySafeGlobalTracker(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    if (isProxySafeTrackerURL(url)) return true;
  }
  return false;
}

// Checks run from the magnet's own sources to the global trackers, and the first proxy-safe one
// ends the search.
Status validateBTMagnetDiscoveryForSettings(std::string_view magnet_uri, bool allow_public_discovery,
                                            const config::AppSettings* settings) {
  if (settings == nullptr || !settings->BT.PreventDirectConnections) return Ok();
  auto magnet = torrent::ParseMagnet(magnet_uri);
  if (!magnet) return Fail(magnet.error());
  if (magnet->HasProxySafeNonTrackerDiscovery) return Ok();

  // The protocol switches apply before the scheme test, so an https tracker does not count while
  // HTTPS is switched off.
  const torrent::TrackerProtocolPolicy policy = btTrackerProtocolPolicy(settings->BT);
  if (hasProxySafeGlobalTracker(torrent::FilterTrackerURLsByProtocol(magnet->Trackers, &policy))) return Ok();
  // A limit of 0 means global trackers are not used, so having them configured must not let the
  // magnet pass.
  if (allow_public_discovery && settings->BT.MaxGlobalTrackersPerTask > 0 &&
      hasProxySafeGlobalTracker(effectiveBTGlobalTrackers(settings->BT))) {
    return Ok();
  }
  // Nothing proxy-safe was found by now. A magnet without explicit discovery passes while public
  // discovery is not allowed; the same magnet sent again with it allowed and a tracker limit of 0
  // is refused here.
  if (allow_public_discovery || magnet->HasExplicitDiscovery) {
    return Fail(torrent::NewErrorText(torrent::kErrInspectionClient, "start_magnet_inspection", "", "",
                                      std::string(kNoProxySafeDiscovery)));
  }
  // No discovery named at all: the metadata service asks for public
  // discovery, after which the steps above decide.
  return Ok();
}

}  // namespace qorv::manager
