/*
 * Runs one web-seed exchange through a client whose transport checks each hop's address scope
 * before passing it to the shared base transport.
 */
#include "torrent/peers/web_seed_guard.h"

namespace qorv::torrent {

using detail::AddressScope;

WebSeedHopGuard::WebSeedHopGuard(std::shared_ptr<network::RoundTripper> base) : base_(std::move(base)) {}

Status WebSeedHopGuard::check(const network::URL& url, AddressScope scope, int hop) {
  // Hop 0 sets the scope that later hops are compared with; redirects don't change it.
  if (hop == 0) first_ = scope;
  if (scope != AddressScope::kGlobal && !url.RawQuery.empty())
    return Fail(Error::New("本机或内网的 WebSeed 地址不能带查询参数"));
  if (hop > 0 && first_ == AddressScope::kGlobal && scope != AddressScope::kGlobal)
    return Fail(Error::New("WebSeed 重定向不能从公网地址转到本机或内网地址"));
  return Ok();
}

Result<network::Response> WebSeedHopGuard::RoundTrip(const network::Request& req) {
  // Counted before the attempt and captured by value, so the check sees this hop's own number.
  const int hop = hops_++;
  return detail::RoundTripCheckingHop(
      *base_, req, /*via_proxy=*/false, "无法确认 WebSeed 连接的地址",
      [this, hop](const network::URL& url, AddressScope scope) { return check(url, scope, hop); });
}

Result<network::Response> DoWebSeedExchange(const std::shared_ptr<network::RoundTripper>& base,
                                            network::Request req) {
  // A new guard per call starts at hop 0 with no scope left from another exchange.
  network::Client client(std::make_shared<WebSeedHopGuard>(base));
  return client.Do(std::move(req));
}

}  // namespace qorv::torrent
