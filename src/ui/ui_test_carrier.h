#pragma once
// UITestCarrier: the loopback carrier of the bridge, for end-to-end tests
// in a browser (qorv --ui-test-bridge=127.0.0.1:0). It serves the embedded
// page over HTTP and the bridge as a WebSocket at /bridge, on the HTTP
// server kit (remote/http_server.h) with its limits and time-outs.
//
// Anything on the machine can reach a loopback port, and browsers apply no
// CORS to WebSockets, so every request is checked:
//   - it listens on 127.0.0.0/8 only, whatever address it is given;
//   - Host must be exactly "127.0.0.1:<port>" or "localhost:<port>"
//     (against DNS rebinding), for the page and for the bridge;
//   - the WebSocket's Origin must be our own ("http://" + that Host);
//   - the first message must be the 256-bit launch token, within the token
//     time-out, compared in constant time; the token is never read from a
//     query string, and a wrong or late token closes the connection;
//   - one page at a time: while one is connected, another page's token is
//     refused and its connection closed;
//   - assets come only from the embedded table (ui_assets.h).
// The token is given out only by URL() (in the fragment, which browsers
// never send to a server) and never logged.
//
// Hooks: on_page_open runs once a page has authenticated (its session is
// the window's); on_page_closed once that page's connection has ended. Both
// run on an I/O thread and must not block.
//
// Threads: Start and Close from the owner's thread; URL and Port from any.
// The bridge must outlive the carrier.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "remote/http_limits.h"
#include "ui/bridge_core.h"

namespace qorv::remote {
class HttpServer;
class WebSocketConnection;
}  // namespace qorv::remote

namespace qorv::ui {

// The command-line switch; absent from the usage text, since it is for
// tests only.
inline constexpr std::string_view kUITestBridgeSwitch = "--ui-test-bridge=";

struct UITestCarrierOptions {
  std::chrono::milliseconds token_timeout{5000};
  remote::HttpLimits limits;
  // Bridge messages may carry a whole .torrent file.
  size_t max_message_bytes = 32u << 20;
  // Replies and events waiting for a slow page; past it the page has lost
  // messages and is disconnected.
  size_t queue_capacity = 4096;
  // Null: 32 random bytes from OpenSSL, in hex. Tests may fix it.
  std::string token;
};

class UITestCarrier {
 public:
  struct Hooks {
    std::function<void(const std::shared_ptr<BridgeSession>& session)> on_page_open;
    std::function<void(const std::shared_ptr<BridgeSession>& session)> on_page_closed;
  };

  UITestCarrier(BridgeCore& bridge, Hooks hooks, UITestCarrierOptions options = {});
  ~UITestCarrier();
  UITestCarrier(const UITestCarrier&) = delete;
  UITestCarrier& operator=(const UITestCarrier&) = delete;

  // "127.0.0.1:0" and the like; refuses an address outside 127.0.0.0/8.
  Status Start(std::string_view listen);
  // "http://127.0.0.1:<port>/#<token>".
  std::string URL() const;
  int Port() const;
  // Closes every connection and joins the server's threads.
  void Close();

 private:
  struct Client;
  bool hostAllowed(std::string_view host) const;
  void onOpen(const std::shared_ptr<remote::WebSocketConnection>& conn);
  void onMessage(const std::shared_ptr<remote::WebSocketConnection>& conn, std::string text);
  void onClosed(remote::WebSocketConnection* conn);
  void watchTokens();

  // Set at construction.
  BridgeCore& bridge_;
  const Hooks hooks_;
  const UITestCarrierOptions options_;
  const std::string token_;

  std::unique_ptr<remote::HttpServer> server_;
  std::string listen_ip_;

  mutable std::mutex mu_;  // leaf: hooks and the bridge are called without it
  std::condition_variable wake_;
  std::map<remote::WebSocketConnection*, std::shared_ptr<Client>> clients_;  // guarded by mu_
  remote::WebSocketConnection* page_ = nullptr;                              // guarded by mu_
  bool stopping_ = false;                                                    // guarded by mu_
  std::thread watchdog_;  // closes connections whose token is late
};

// Whether `listen` ("ip:port") is a loopback address the carrier may bind;
// gives the ip and the port.
Result<std::pair<std::string, int>> ParseUITestBridgeListen(std::string_view listen);

}  // namespace qorv::ui
