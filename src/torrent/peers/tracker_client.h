#pragma once
// TrackerClient: one tracker URL's announces for the system's own
// announcer and the magnet inspector. HTTP and HTTPS trackers go through
// the transfer engine's HTTP client (its own small connection pool,
// certificates verified, redirects checked hop by hop); UDP trackers
// through our BEP 15 client. Both give the same normalised answer.
//
// Callers put the time-out on the context themselves (Timeout gives the
// policy's). A client serves one announce at a time in the announcer but
// is safe for concurrent use; Close from any thread. Every failure comes
// back as an error value; nothing is retried here except UDP
// retransmission within the caller's time-out.

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "torrent/peers/announce_policy.h"
#include "torrent/peers/tracker_announce.h"
#include "torrent/peers/tracker_network_scope.h"

namespace qorv::torrent {

class TrackerClient {
 public:
  virtual ~TrackerClient() = default;
  virtual Result<TrackerAnnounceResponse> Announce(const ContextPtr& ctx, const AnnounceRequest& req) = 0;
  // Closes idle connections (HTTP) or the socket (UDP).
  virtual Status Close() = 0;
  virtual Duration Timeout(const TrackerAnnouncePolicy& policy) const = 0;
};

// Errors that name their kind for the announcer's log lines (tested with
// Error::Is): the HTTP exchange failed before a reply ("http_transport"),
// or a socket operation failed ("network").
extern const Error ErrTrackerHTTPTransport;
extern const Error ErrTrackerNetwork;

// A client for `url` (surrounding white space trimmed; the scheme in any
// case): "http"/"https" or "udp"/"udp4"/"udp6". Fails with "Tracker URL
// 无效" for a URL that does not parse or has no host, "不支持的受管
// Tracker scheme: %s" for any other scheme, and refuses UDP trackers in
// strict proxy mode (UDP cannot go through the proxy).
Result<std::unique_ptr<TrackerClient>> NewTrackerClient(std::string_view url, const TrackerNetwork& net);

}  // namespace qorv::torrent
