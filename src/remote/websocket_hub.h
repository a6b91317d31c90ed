#pragma once
// The set of WebSocket clients that receive broadcasts.
//
// A broadcast costs one non-blocking queue offer per client under a shared
// lock; nothing waits on a slow client. A client whose queue is full, or
// that is already closed, is removed after the lock is released and closed
// with the overflow code and reason. Clients leave the set by themselves
// when their connection ends. All methods are thread-safe. The hub may
// outlive the server its clients came from; it holds the clients, the
// clients do not hold it.
//
// Lock order: the hub's lock comes before whatever `initial` in Add takes
// (a caller's task-list lock, say), so Broadcast must not be called while
// such a lock is held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "remote/websocket_connection.h"

namespace qorv::remote {

struct WebSocketHubOptions {
  // The close a dropped client gets (1008 is "policy violation").
  std::uint16_t overflow_close_code = 1008;
  std::string overflow_close_reason;
  // Told about each client dropped by a broadcast, before it is closed
  // (for logging); runs on the broadcasting thread without the hub's lock.
  std::function<void(const std::shared_ptr<WebSocketConnection>& conn)> on_overflow;
};

class WebSocketHub {
 public:
  explicit WebSocketHub(WebSocketHubOptions options = {});
  ~WebSocketHub();
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  // Adds the client and, under the hub's exclusive lock, queues the
  // messages `initial` builds, so that no broadcast reaches the client
  // before them. False, with the client not added (and not closed), when
  // one of them cannot be queued.
  bool Add(const std::shared_ptr<WebSocketConnection>& conn,
           const std::function<std::vector<std::string>()>& initial = {});
  // Removes the client without closing it; false when it was not there.
  bool Remove(const std::shared_ptr<WebSocketConnection>& conn);

  // Offers `text` to every client; gives the number of clients dropped.
  int Broadcast(std::string text);
  // Removes every client and closes each with the code and reason.
  void CloseAll(std::uint16_t code, std::string_view reason);
  std::size_t Size() const;

 private:
  struct State {
    mutable std::shared_mutex mu;
    std::map<const WebSocketConnection*, std::shared_ptr<WebSocketConnection>> clients;  // guarded by mu
  };

  const WebSocketHubOptions options_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qorv::remote
