#pragma once
// Internal: HTTP/1.1 on one pooled connection — the request's wire form,
// the reading of the response header (1xx answers skipped) and the
// response body as a pull reader that returns its connection to the pool
// when read to its end. Run on the requesting thread.

#include <memory>
#include <string>

#include "network/conn_pool.h"
#include "network/http_client.h"
#include "network/proxy.h"

namespace qorv::network::detail {

// The User-Agent sent when a request sets none (an empty value sends none).
inline constexpr const char* kDefaultUserAgent = "Qorv/0.1";
// The largest response header accepted.
inline constexpr size_t kMaxResponseHeaderBytes = 1 << 20;

// The request as sent: origin-form, or absolute-form to an HTTP proxy
// (then with its Proxy-Authorization when `proxy` has credentials).
Result<std::string> serializeRequest(const Request& req, const ProxyConfig* proxy);

// What readResponse hands over when it fails: whether any byte of a
// response had arrived (a reused connection that fails before one may be
// retried on a new connection).
struct ReadHeadFailure {
  Error err;
  bool got_bytes = false;
};

// Reads the response header from `conn` (which is then owned by the
// body) within `header_timeout`. For HEAD the body is empty. Each read of
// the body that gets no byte within `body_timeout` (zero: no limit) fails
// with an "i/o timeout".
std::expected<Response, ReadHeadFailure> readResponse(const Request& req, std::shared_ptr<ConnPool> pool,
                                                      std::string key, std::unique_ptr<AsioConn> conn,
                                                      size_t buffer_size, Duration header_timeout,
                                                      Duration body_timeout = Duration::zero());

}  // namespace qorv::network::detail
