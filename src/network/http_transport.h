#pragma once
// Internal: the RoundTripper for "http" and "https" — proxy choice,
// pooled connections, failover dialling, browser-like or standard TLS,
// one HTTP/1.1 exchange per request. Built by the client factory;
// constant after construction and used by every requesting thread.

#include <memory>
#include <string>

#include "network/conn_pool.h"
#include "network/dialer.h"
#include "network/http_client.h"
#include "network/proxy.h"

namespace qorv::network::detail {

struct TransportConfig {
  DialerConfig dialer;
  ProxySelector proxy;
  std::string fingerprint = "chrome";  // normalised; "golang" selects OpenSSL's own hello
  bool validate_certificate = false;
  size_t buffer_size = 64 * 1024;
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  Duration response_header_timeout = std::chrono::seconds(15);
  // Each read of a response body that gets no byte for this long fails
  // (zero: no limit).
  Duration body_read_timeout{0};
  PoolLimits pool;
};

class HTTPTransport final : public RoundTripper {
 public:
  explicit HTTPTransport(TransportConfig cfg);
  ~HTTPTransport() override;

  Result<Response> RoundTrip(const Request& req) override;
  void CloseIdleConnections() override { pool_->CloseIdle(); }
  ConnPool& Pool() { return *pool_; }

 private:
  Result<std::unique_ptr<AsioConn>> dialConn(const ContextPtr& ctx, const URL& url,
                                             const std::optional<ProxyConfig>& proxy) const;
  Status wrapTLS(const ContextPtr& ctx, AsioConn& conn, const URL& url, bool direct) const;

  const TransportConfig cfg_;
  const Dialer dialer_;
  std::shared_ptr<ConnPool> pool_;  // shared with the bodies that hold its connections
};

// The host part of a connection's remote address ("" when unknown).
std::string connRemoteIP(const Conn& conn);

}  // namespace qorv::network::detail
