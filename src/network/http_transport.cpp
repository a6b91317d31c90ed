#include "network/http_transport.h"

#include "base/quote.h"
#include "network/http1_codec.h"
#include "network/proxy_tunnel.h"
#include "network/tls_handshake.h"
#include "network/transfer_errors.h"

namespace qorv::network::detail {

namespace {

// A request that fails on a reused idle connection before any byte of an
// answer arrived (the server closed it meanwhile) is sent again on a new
// one, as long as it is safe to repeat.
constexpr int kMaxStaleConnRetries = 3;

bool replayable(const Request& req) {
  return req.Body.empty() && (req.Method == "GET" || req.Method == "HEAD" || req.Method == "OPTIONS");
}

}  // namespace

std::string connRemoteIP(const Conn& conn) {
  std::string addr = conn.RemoteAddress();
  if (addr.empty()) return {};
  auto hp = SplitHostPort(addr);
  return hp ? hp->first : addr;
}

HTTPTransport::HTTPTransport(TransportConfig cfg)
    : cfg_(std::move(cfg)), dialer_(cfg_.dialer), pool_(std::make_shared<ConnPool>(cfg_.pool)) {}

HTTPTransport::~HTTPTransport() { pool_->CloseIdle(); }

Status HTTPTransport::wrapTLS(const ContextPtr& ctx, AsioConn& conn, const URL& url, bool direct) const {
  if (direct && cfg_.fingerprint != "golang") {
    std::string ip = connRemoteIP(conn);
    auto st = dialBrowserTLS(ctx, conn, url.HostPort(), cfg_.fingerprint, cfg_.validate_certificate,
                             cfg_.tls_handshake_timeout);
    if (!st && !ip.empty()) return Fail(NewRemoteIPError(ip, st.error()));
    return st;
  }
  return standardTLSHandshake(ctx, conn, url.Hostname(), cfg_.validate_certificate, cfg_.tls_handshake_timeout);
}

Result<std::unique_ptr<AsioConn>> HTTPTransport::dialConn(const ContextPtr& ctx, const URL& url,
                                                          const std::optional<ProxyConfig>& proxy) const {
  const bool https = url.Scheme == "https";
  if (!proxy) {
    auto conn = dialer_.Dial(ctx, url.HostPort());
    if (!conn) return conn;
    if (https) {
      if (auto st = wrapTLS(ctx, **conn, url, true); !st) return Fail(st.error());
    }
    return conn;
  }
  auto conn = dialer_.Dial(ctx, proxy->Address(), false);
  if (!conn) return Fail(Wrapf("proxyconnect tcp: {}", conn.error()));
  if (proxy->scheme == "http") {
    if (!https) return conn;  // plain requests go to the proxy in absolute form
    if (auto st = HTTPConnectTunnel(ctx, **conn, *proxy, url.HostPort(), cfg_.response_header_timeout); !st) {
      (*conn)->Close();
      return Fail(st.error());
    }
  } else {
    if (auto st = SOCKS5Tunnel(ctx, **conn, *proxy, url.HostPort(), cfg_.dialer.connect_timeout); !st) {
      (*conn)->Close();
      return Fail(st.error());
    }
  }
  if (https) {
    if (auto st = wrapTLS(ctx, **conn, url, false); !st) return Fail(st.error());
  }
  return conn;
}

Result<Response> HTTPTransport::RoundTrip(const Request& req) {
  const URL& url = req.Url;
  if (url.Scheme != "http" && url.Scheme != "https")
    return Fail(Errorf("unsupported protocol scheme {}", Quote(url.Scheme)));
  if (url.Hostname().empty()) return Fail(Error::New("http: no Host in request URL"));
  auto proxy = cfg_.proxy.ProxyFor(url);
  if (!proxy) return Fail(proxy.error());
  const bool absolute_form = *proxy && (*proxy)->scheme == "http" && url.Scheme == "http";
  // Plain requests through an HTTP proxy share the proxy's connections;
  // everything else is keyed by its destination and route.
  std::string key = absolute_form ? "proxy|" + (*proxy)->Text() + "|" + (*proxy)->username
                                  : url.Scheme + "|" + url.HostPort();
  if (*proxy && !absolute_form) key += "|via|" + (*proxy)->Text() + "|" + (*proxy)->username;

  auto wire = serializeRequest(req, absolute_form ? &**proxy : nullptr);
  if (!wire) return Fail(wire.error());
  const ContextPtr& ctx = req.Context();
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->Acquire(ctx, key, [&] { return dialConn(ctx, url, *proxy); });
    if (!lease) return Fail(lease.error());
    const bool may_retry = lease->reused && attempt < kMaxStaleConnRetries && replayable(req);
    if (req.Trace && req.Trace->GotConn) req.Trace->GotConn(GotConnInfo{lease->conn->RemoteAddress(), lease->reused});
    if (auto st = lease->conn->Write(ctx, *wire); !st) {
      pool_->Release(key, std::move(lease->conn), false);
      if (may_retry && !(ctx && ctx->Done())) continue;
      return Fail(st.error());
    }
    auto resp = readResponse(req, pool_, key, std::move(lease->conn), cfg_.buffer_size, cfg_.response_header_timeout,
                             cfg_.body_read_timeout);
    if (resp) return std::move(*resp);
    if (may_retry && !resp.error().got_bytes && !(ctx && ctx->Done()) &&
        !resp.error().err.HasSystemCode(std::make_error_code(std::errc::timed_out)))
      continue;
    return Fail(resp.error().err);
  }
}

}  // namespace qorv::network::detail
