#pragma once
// The request router of the HTTP server kit.
//
// A route is found by the request's decoded path: an exact route matches
// only its own path ("/jsonrpc" is not "/jsonrpc/"); a prefix route (its
// prefix ends with '/') matches every longer path below it. An exact match
// wins over a prefix, and a longer prefix over a shorter one. Paths that
// match nothing get the server's plain-text 404 reply.
//
// Built on one thread before the server starts, then copied into the server
// and only read; not safe to change while it is shared.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "remote/http_types.h"
#include "remote/websocket_route.h"

namespace qorv::remote {

struct Route {
  Handler handler;                     // set for HTTP routes
  QuickHandler quick;                  // optional, tried first on the I/O thread
  std::uint64_t body_limit = kDefaultBodyLimit;
  std::shared_ptr<const WebSocketRoute> websocket;  // set for WebSocket routes
};

class Router {
 public:
  // Every method reaches the handler; it answers the ones it does not serve
  // (405 in the plain-text form, with its own wording).
  void Handle(std::string path, Handler handler, std::uint64_t body_limit = kDefaultBodyLimit);
  // The same with a quick handler that answers what it can on the I/O
  // thread and passes everything else to `handler`.
  void Handle(std::string path, QuickHandler quick, Handler handler,
              std::uint64_t body_limit = kDefaultBodyLimit);
  // `prefix` must end with '/'.
  void HandlePrefix(std::string prefix, Handler handler,
                    std::uint64_t body_limit = kDefaultBodyLimit);
  void HandleWebSocket(std::string path, WebSocketRoute route);

  // The route for a decoded path, or nullptr.
  const Route* Find(std::string_view path) const;

 private:
  std::map<std::string, Route, std::less<>> exact_;
  std::map<std::string, Route, std::less<>> prefixes_;
};

}  // namespace qorv::remote
