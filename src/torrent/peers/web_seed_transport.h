#pragma once
// WebSeedTrackingTransport: the HTTP transport under a task's one logical
// web seed. Each request under the logical URL is counted in the task's
// drain, then served from the task's sources in rotation: a source that
// fails or refuses (a status outside 200, 206 and 3xx) gives way to the
// next, each tried at most once per request, sources with hash strikes
// last; a large range goes to the parallel path instead. Every exchange
// with a source holds one of the pool's transfer permits until its body is
// closed, follows the source's redirects under the web-seed hop rules, and
// is recorded (which source served which range) when it delivers bytes.
// The response body counts the bytes read into the pool and holds them to
// the rate limiter; the drain permit is held until the body is closed.
//
// Threads: RoundTrip from many threads at once (the gateway's
// connections); everything it shares lives in the pool and the drain.

#include <memory>
#include <optional>
#include <string_view>

#include "network/http_client.h"
#include "network/speed_limiter.h"
#include "torrent/peers/web_seed_drain.h"
#include "torrent/peers/web_seed_pool.h"

namespace qorv::torrent {

struct WebSeedTransportParts {
  // The pooled transport exchanges with sources go through.
  std::shared_ptr<network::RoundTripper> base;
  std::shared_ptr<WebSeedRequestDrain> drain;  // null: nothing counted
  std::shared_ptr<WebSeedSourcePool> pool;     // null: requests pass unchanged
  // Null: web-seed bytes are limited elsewhere (or not at all).
  std::shared_ptr<network::SpeedLimiter> rate_limiter;
};

class WebSeedTrackingTransport final : public network::RoundTripper {
 public:
  explicit WebSeedTrackingTransport(WebSeedTransportParts parts) : parts_(std::move(parts)) {}

  Result<network::Response> RoundTrip(const network::Request& req) override;
  void CloseIdleConnections() override {
    if (parts_.base) parts_.base->CloseIdleConnections();
  }

 private:
  Result<network::Response> roundTrip(const network::Request& req, bool& parallel);
  // nullopt: not handled here.
  std::optional<Result<network::Response>> parallelRoundTrip(const network::Request& req, std::string_view suffix);
  Result<std::vector<char>> fetchSegment(const ContextPtr& ctx, const network::Request& req, std::string suffix,
                                         int64_t total, int64_t start, int64_t end, size_t first_source);
  Result<network::Response> baseRoundTrip(const network::Request& req);
  void recordServed(size_t source, std::string_view suffix, const network::Response& resp);

  const WebSeedTransportParts parts_;
};

// The pooled transport exchanges with web-seed sources go through: our
// own dialling, standard TLS with certificate checks, no proxy taken from
// the environment, its own IP blacklist.
std::shared_ptr<network::RoundTripper> NewWebSeedBaseTransport();

}  // namespace qorv::torrent
