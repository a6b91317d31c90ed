/*
 * Stores routes in two ordered maps, exact paths and prefixes, and looks them up by decoded path.
 * Registering a path again in the same map replaces its route, also between HTTP and WebSocket.
 */
#include "remote/http_router.h"

namespace qorv::remote {

void Router::Handle(std::string path, Handler handler, std::uint64_t body_limit) {
  exact_[std::move(path)] = Route{std::move(handler), nullptr, body_limit, nullptr};
}

void Router::Handle(std::string path, QuickHandler quick, Handler handler, std::uint64_t body_limit) {
  exact_[std::move(path)] = Route{std::move(handler), std::move(quick), body_limit, nullptr};
}

void Router::HandlePrefix(std::string prefix, Handler handler, std::uint64_t body_limit) {
  prefixes_[std::move(prefix)] = Route{std::move(handler), nullptr, body_limit, nullptr};
}

void Router::HandleWebSocket(std::string path, WebSocketRoute route) {
  // An upgrade request carries no body worth reading.
  exact_[std::move(path)] =
      Route{nullptr, nullptr, 0, std::make_shared<const WebSocketRoute>(std::move(route))};
}

const Route* Router::Find(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  const Route* best = nullptr;
  size_t best_len = 0;
  for (auto& [prefix, route] : prefixes_) {
    // The path must be strictly longer than the prefix: "/a/" does not match a prefix "/a/", while
    // "/a/b/c" matches both "/a/" and "/a/b/" and gets the latter.
    if (path.size() > prefix.size() && path.starts_with(prefix) && prefix.size() > best_len) {
      best = &route;
      best_len = prefix.size();
    }
  }
  return best;
}

}  // namespace qorv::remote
