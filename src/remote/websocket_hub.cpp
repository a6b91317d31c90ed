#include "remote/websocket_hub.h"

#include <mutex>

namespace qorv::remote {

WebSocketHub::WebSocketHub(WebSocketHubOptions options) : options_(std::move(options)) {}

WebSocketHub::~WebSocketHub() = default;

bool WebSocketHub::Add(const std::shared_ptr<WebSocketConnection>& conn,
                       const std::function<std::vector<std::string>()>& initial) {
  if (!conn) return false;
  {
    std::unique_lock lock(state_->mu);
    state_->clients[conn.get()] = conn;
    if (initial) {
      for (auto& text : initial()) {
        if (conn->TrySend(std::move(text)) != WebSocketConnection::SendResult::kQueued) {
          state_->clients.erase(conn.get());
          return false;
        }
      }
    }
  }
  // Leave the set when the connection ends; the weak reference keeps a
  // client that outlives the hub from touching it.
  std::weak_ptr<State> weak = state_;
  const WebSocketConnection* key = conn.get();
  conn->OnClosed([weak, key] {
    if (auto state = weak.lock()) {
      std::unique_lock lock(state->mu);
      state->clients.erase(key);
    }
  });
  return true;
}

bool WebSocketHub::Remove(const std::shared_ptr<WebSocketConnection>& conn) {
  std::unique_lock lock(state_->mu);
  return state_->clients.erase(conn.get()) > 0;
}

int WebSocketHub::Broadcast(std::string text) {
  auto message = std::make_shared<const std::string>(std::move(text));
  std::vector<std::shared_ptr<WebSocketConnection>> dropped;
  {
    std::shared_lock lock(state_->mu);
    for (auto& [key, conn] : state_->clients) {
      if (conn->TrySend(message) != WebSocketConnection::SendResult::kQueued) {
        dropped.push_back(conn);
      }
    }
  }
  int removed = 0;
  for (auto& conn : dropped) {
    if (!Remove(conn)) continue;  // another broadcast got there first
    ++removed;
    if (options_.on_overflow) options_.on_overflow(conn);
    conn->Close(options_.overflow_close_code, options_.overflow_close_reason);
  }
  return removed;
}

void WebSocketHub::CloseAll(std::uint16_t code, std::string_view reason) {
  std::map<const WebSocketConnection*, std::shared_ptr<WebSocketConnection>> clients;
  {
    std::unique_lock lock(state_->mu);
    clients.swap(state_->clients);
  }
  for (auto& [key, conn] : clients) conn->Close(code, reason);
}

std::size_t WebSocketHub::Size() const {
  std::shared_lock lock(state_->mu);
  return state_->clients.size();
}

}  // namespace qorv::remote
