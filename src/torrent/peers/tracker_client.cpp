/*
 * Picks the client for a tracker URL from its parsed scheme and hands the HTTP or UDP
 * implementation back behind the TrackerClient interface; a parse, scheme or construction failure
 * comes back as an error value.
 */
#include "torrent/peers/tracker_client.h"

#include "base/quote.h"
#include "torrent/peers/detail/http_tracker_client.h"
#include "torrent/peers/detail/udp_tracker_client.h"
#include "torrent/peers/tracker_url.h"

namespace qorv::torrent {

const Error ErrTrackerHTTPTransport = Error::New("tracker HTTP transport failure");
const Error ErrTrackerNetwork = Error::New("tracker network failure");

Result<std::unique_ptr<TrackerClient>> NewTrackerClient(std::string_view url, const TrackerNetwork& net) {
  auto u = ParseTrackerURL(url);
  if (!u) return Fail(Error::New("Tracker URL 无效"));
  const std::string& scheme = u->Scheme;  // lower-cased by the parser
  if (scheme == "http" || scheme == "https") {
    // `scheme` refers into *u, so nothing may read it once *u has been moved; the UDP branch
    // passes both in one call and therefore leaves *u in place.
    auto c = detail::HTTPTrackerClient::New(std::move(*u), net);
    if (!c) return Fail(c.error());
    return std::unique_ptr<TrackerClient>(std::move(*c));
  }
  if (scheme == "udp" || scheme == "udp4" || scheme == "udp6") {
    // UDP cannot be carried by the proxy, and the strict mode lets nothing
    // leave except through it.
    if (net.proxy) return Fail(Error::New("严格 SOCKS5 代理模式下不能使用 UDP Tracker"));
    auto c = detail::UDPTrackerClient::New(*u, scheme, net);
    if (!c) return Fail(c.error());
    return std::unique_ptr<TrackerClient>(std::move(*c));
  }
  return Fail(Errorf("不支持的受管 Tracker scheme: {}", scheme));
}

}  // namespace qorv::torrent
