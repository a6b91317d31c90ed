/*
 * Sends announces to one tracker as HTTP GETs over a small connection pool, direct or through a
 * SOCKS5 proxy. New builds the configuration, checks the proxy route before it creates the pool,
 * and ties the pool to the scope when there is one. Announce enters that scope, then exchange
 * builds the query, sends it through the hop guard, reads a bounded body and decodes it.
 */
#include "torrent/peers/detail/http_tracker_client.h"

#include "base/quote.h"
#include "config/download_config.h"
#include "network/client_factory.h"
#include "network/proxy.h"
#include "torrent/peers/detail/http_tracker_codec.h"
#include "torrent/peers/detail/tracker_hop_guard.h"

namespace qorv::torrent::detail {

namespace {

// The pool of one tracker: a tracker needs one connection at a time.
constexpr int kMaxIdleConns = 2;
constexpr int kMaxIdleConnsPerHost = 1;
constexpr auto kIdleConnTimeout = std::chrono::seconds(90);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kResponseHeaderTimeout = std::chrono::seconds(15);

// OpenSSL's own ClientHello with certificate verification: trackers get no
// browser imitation.
constexpr const char* kStandardTLS = "golang";

config::DownloadConfig trackerConfig(const std::optional<SOCKS5Proxy>& proxy) {
  config::DownloadConfig cfg;
  cfg.TLSFingerprint = kStandardTLS;
  cfg.ValidateCertificate = true;
  cfg.NetworkProtocol = "auto";
  if (proxy) {
    cfg.ProxyType = config::ProxyType::kSOCKS5;
    // A colon marks an IPv6 literal, which needs brackets before a port can follow: "::1" becomes
    // "[::1]".
    cfg.ProxyAddress = proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host;
    cfg.ProxyPort = proxy->port;
    cfg.ProxyUsername = proxy->username;
    cfg.ProxyPassword = proxy->password;
  }
  return cfg;
}

// Replaces the process environment for both the route check and the pool, so proxy variables set
// on the machine cannot change the route and both decide from the same input.
std::string noEnvironment(const std::string&) { return {}; }

// The strict mode must never fall back to a direct connection: make sure
// the client's proxy choice for this tracker is exactly our SOCKS5 proxy.
Status verifyProxyRoute(const config::DownloadConfig& cfg, const network::URL& endpoint, const SOCKS5Proxy& proxy) {
  auto route = network::ProxySelector::ForConfig(cfg, noEnvironment).ProxyFor(endpoint);
  if (!route) return Fail(Wrapf("创建 SOCKS5 dialer 失败: {}", route.error()));
  // No route at all fails just like a wrong one. Host names compare without regard to case, and
  // the port is compared as text.
  if (!*route || (*route)->scheme != "socks5" || ToLowerASCII((*route)->host) != ToLowerASCII(proxy.host) ||
      (*route)->port != std::to_string(proxy.port))
    return Fail(Wrapf("创建 SOCKS5 dialer 失败: {}", Error::New("代理地址无法使用")));
  return Ok();
}


}  // namespace

Result<std::unique_ptr<HTTPTrackerClient>> HTTPTrackerClient::New(network::URL endpoint, const TrackerNetwork& net) {
  auto cfg = trackerConfig(net.proxy);
  if (net.proxy) {
    if (auto st = verifyProxyRoute(cfg, endpoint, *net.proxy); !st) return Fail(st.error());
  }
  auto c = std::unique_ptr<HTTPTrackerClient>(new HTTPTrackerClient());
  c->endpoint_ = std::move(endpoint);
  c->user_agent_ = net.user_agent;
  c->scope_ = net.scope;
  c->via_proxy_ = net.proxy.has_value();
  c->blacklist_ = std::make_unique<network::IPBlacklist>();

  network::ClientOptions opts;
  opts.resolver = net.resolver;
  // The options take a plain pointer, so the list belongs to the client object and outlasts this
  // function.
  opts.blacklist = c->blacklist_.get();
  opts.tls_handshake_timeout = kTLSHandshakeTimeout;
  opts.response_header_timeout = kResponseHeaderTimeout;
  opts.idle_conn_timeout = kIdleConnTimeout;
  opts.max_idle_conns = kMaxIdleConns;
  opts.max_idle_conns_per_host = kMaxIdleConnsPerHost;
  opts.getenv = noEnvironment;
  c->pool_ = network::NewClient(cfg, "", {}, opts);

  if (c->scope_) {
    // A weak pointer keeps the scope's callback from holding the pool alive; once the pool is
    // gone, the callback does nothing and reports success.
    std::weak_ptr<network::Client> pool = c->pool_;
    auto reg = c->scope_->Track([pool]() -> Status {
      if (auto p = pool.lock()) p->CloseIdleConnections();
      return Ok();
    });
    if (!reg) return Fail(reg.error());
    c->scope_registration_ = std::move(*reg);
  }
  return c;
}

HTTPTrackerClient::~HTTPTrackerClient() { (void)Close(); }

Status HTTPTrackerClient::Close() {
  // Connections in use close when their announce ends (or the scope
  // cancels it); only the idle ones are ours to close here.
  if (pool_) pool_->CloseIdleConnections();
  return Ok();
}

Result<TrackerAnnounceResponse> HTTPTrackerClient::Announce(const ContextPtr& ctx, const AnnounceRequest& req) {
  // Without a scope, a null context becomes the background one, so nothing cancels the exchange.
  // With a scope, the operation's own context is used, and `op` stays alive until the exchange
  // returns.
  if (!scope_) return exchange(ctx ? ctx : Context::Background(), req);
  auto op = scope_->Begin(ctx);
  if (!op) return Fail(op.error());
  return exchange((*op)->ctx(), req);
}

Result<TrackerAnnounceResponse> HTTPTrackerClient::exchange(const ContextPtr& ctx, const AnnounceRequest& req) {
  network::Request r;
  r.Method = "GET";
  // A copy, so the query added below belongs to this request and `endpoint_` stays unchanged for
  // the next announce.
  r.Url = endpoint_;
  AppendTrackerAnnounceQuery(r.Url, req);
  r.Ctx = ctx;
  if (!user_agent_.empty()) r.Headers.Set("User-Agent", user_agent_);

  // The guard and this client are made anew per exchange, but they share `pool_`, so an idle
  // connection can serve the next announce.
  network::Client client(std::make_shared<TrackerHopGuard>(pool_, via_proxy_));
  auto resp = client.Do(std::move(r));
  // Keeps the original message and error, and adds ErrTrackerHTTPTransport so that callers can
  // tell a failed exchange from an answer that was refused below.
  if (!resp) return Fail(Error::Wrap(resp.error().Message(), {resp.error(), ErrTrackerHTTPTransport}));
  auto body = network::ReadUpTo(*resp->Body, kMaxHTTPTrackerReplyBytes);
  (void)resp->Body->Close();
  if (!body) return Fail(body.error());
  // A body of exactly the limit passes. Size is checked before status, so an oversized error page
  // is reported by its size.
  if (body->size() > kMaxHTTPTrackerReplyBytes)
    return Fail(Errorf("Tracker 响应超过 {} 字节", kMaxHTTPTrackerReplyBytes));
  if (resp->StatusCode != 200) return Fail(Errorf("Tracker 返回 {}", resp->Status));
  return DecodeHTTPTrackerReply(*body);
}

}  // namespace qorv::torrent::detail
