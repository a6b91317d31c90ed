#pragma once
// Internal: the HTTP and HTTPS tracker client. One pooled transfer-engine
// HTTP client per tracker URL (at most 2 idle connections, 1 per host,
// closed after 90 s idle; 10 s for TLS, 15 s to the response header;
// certificates verified; no proxy from the environment; in strict mode the
// SOCKS5 proxy with remote name resolution). Each announce is one
// operation of the network scope and follows redirects through a fresh
// TrackerHopGuard. Thread-safe.

#include <memory>

#include "network/http_client.h"
#include "network/ip_blacklist.h"
#include "torrent/peers/tracker_client.h"

namespace qorv::torrent::detail {

class HTTPTrackerClient final : public TrackerClient {
 public:
  static Result<std::unique_ptr<HTTPTrackerClient>> New(network::URL endpoint, const TrackerNetwork& net);
  ~HTTPTrackerClient() override;

  Result<TrackerAnnounceResponse> Announce(const ContextPtr& ctx, const AnnounceRequest& req) override;
  Status Close() override;
  Duration Timeout(const TrackerAnnouncePolicy& policy) const override { return policy.http_timeout; }

 private:
  HTTPTrackerClient() = default;
  Result<TrackerAnnounceResponse> exchange(const ContextPtr& ctx, const AnnounceRequest& req);

  // Set at construction.
  network::URL endpoint_;  // the tracker URL; never changed
  std::string user_agent_;
  std::shared_ptr<TrackerNetworkScope> scope_;
  bool via_proxy_ = false;
  // Failed tracker IPs stay out of the download engine's blacklist. Must
  // outlive pool_, whose dialer points at it.
  std::unique_ptr<network::IPBlacklist> blacklist_;
  std::shared_ptr<network::Client> pool_;  // the pooled transport; thread-safe
  // Closes pool_'s idle connections when the scope closes.
  std::unique_ptr<TrackerNetworkScope::Registration> scope_registration_;
};

}  // namespace qorv::torrent::detail
