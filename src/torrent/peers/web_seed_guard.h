#pragma once
// WebSeedHopGuard: the checks every hop of one exchange with a web-seed
// source passes. Web-seed URLs come from strangers (a torrent's url-list,
// a magnet link's "ws="), so they must not turn our requests against this
// machine or its network:
// - a hop to a loopback or private address may not carry a query string;
// - once the first hop reached a global address, no redirect may lead to a
//   loopback or private one.
// An IP-literal host (or "localhost") is checked before any connection; a
// host name against the address its connection really reached, before a
// byte of the request is sent.
//
// One guard per exchange: network::Client follows the redirects and hands
// every hop to it; it forwards each hop to the shared pooled transport.
// Used by the exchanging thread only.

#include <memory>
#include <optional>

#include "network/http_client.h"
#include "torrent/peers/detail/tracker_hop_guard.h"

namespace qorv::torrent {

class WebSeedHopGuard final : public network::RoundTripper {
 public:
  explicit WebSeedHopGuard(std::shared_ptr<network::RoundTripper> base);
  Result<network::Response> RoundTrip(const network::Request& req) override;

 private:
  Status check(const network::URL& url, detail::AddressScope scope, int hop);

  const std::shared_ptr<network::RoundTripper> base_;
  int hops_ = 0;
  std::optional<detail::AddressScope> first_;  // the first hop's scope, once known
};

// One exchange with a source through a fresh guard, following redirects.
Result<network::Response> DoWebSeedExchange(const std::shared_ptr<network::RoundTripper>& base,
                                            network::Request req);

}  // namespace qorv::torrent
