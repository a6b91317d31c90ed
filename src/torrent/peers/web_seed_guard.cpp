#include "torrent/peers/web_seed_guard.h"

namespace qorv::torrent {

namespace {

using detail::AddressScope;

std::optional<boost::asio::ip::address> addressOfEndpoint(std::string_view text) {
  auto hp = network::SplitHostPort(text);
  if (!hp) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(hp->first), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

WebSeedHopGuard::WebSeedHopGuard(std::shared_ptr<network::RoundTripper> base) : base_(std::move(base)) {}

Status WebSeedHopGuard::check(const network::URL& url, AddressScope scope, int hop) {
  if (hop == 0) first_ = scope;
  if (scope != AddressScope::kGlobal && !url.RawQuery.empty())
    return Fail(Error::New("本机或内网的 WebSeed 地址不能带查询参数"));
  if (hop > 0 && first_ == AddressScope::kGlobal && scope != AddressScope::kGlobal)
    return Fail(Error::New("WebSeed 重定向不能从公网地址转到本机或内网地址"));
  return Ok();
}

Result<network::Response> WebSeedHopGuard::RoundTrip(const network::Request& req) {
  const int hop = hops_++;
  if (auto known = detail::ClassifyTrackerHost(req.Url.Hostname(), false)) {
    if (auto st = check(req.Url, *known, hop); !st) return Fail(st.error());
    return base_->RoundTrip(req);
  }
  // A host name: judge the address the connection reached; a refusal
  // cancels the hop before the request goes out.
  auto hop_ctx = Context::WithCancel(req.Context());
  auto refusal = std::make_shared<Error>();
  network::Request r = req;
  r.Ctx = hop_ctx;
  auto outer = req.Trace;
  const network::URL url = req.Url;
  r.Trace = std::make_shared<network::ConnTrace>(network::ConnTrace{[=, this](const network::GotConnInfo& info) {
    auto addr = addressOfEndpoint(info.RemoteAddress);
    Status st = addr ? check(url, detail::ClassifyTrackerAddress(*addr), hop)
                     : Status(Fail(Error::New("无法确认 WebSeed 连接的地址")));
    if (!st) {
      *refusal = st.error();
      hop_ctx->CancelWithCause(st.error());
    }
    if (outer && outer->GotConn) outer->GotConn(info);
  }});
  auto resp = base_->RoundTrip(r);
  if (refusal->valid()) {
    if (resp && resp->Body) (void)resp->Body->Close();
    return Fail(*refusal);
  }
  return resp;
}

Result<network::Response> DoWebSeedExchange(const std::shared_ptr<network::RoundTripper>& base,
                                            network::Request req) {
  network::Client client(std::make_shared<WebSeedHopGuard>(base));
  return client.Do(std::move(req));
}

}  // namespace qorv::torrent
