#pragma once
// A small HTTP/1.1 server with keep-alive and WebSocket routes.
//
// I/O runs on `io_threads` threads of one io_context (one by default); with
// more than one, each connection lives on its own strand. Handlers run on a separate, growing set of handler
// threads, so a handler that blocks (waiting for a magnet inspection, say)
// never stalls another connection. What must answer at once (reads from
// memory) a route's quick handler answers on the I/O thread, with no
// hand-off; the I/O threads sleep while handler threads work. A handler's Request::context
// ends when its client goes away. Whoever reaches the port is held to the options'
// HttpLimits before any handler sees a request. The kit never logs request
// targets or headers: a query string may carry a token (the extension's
// event stream takes its token there; browsers cannot set WebSocket
// headers).
//
// Start binds and listens before it returns, so a busy port is reported to
// the caller at once. Stop is graceful: the listener closes, idle
// connections close, and requests in progress may finish within the limit;
// connections close after their reply. Upgraded WebSocket connections are
// not waited for; they stay open until closed by their owner or by Close.
//
// Threads: Start, Stop, Close and the destructor are serialised by an
// internal mutex and must not be called from an I/O thread or from a
// handler of this server (Stop would wait for that very handler).
// IsRunning, Port and ListenAddress may be called from any thread.
// Ownership: the owner holds the server; the destructor closes it and
// joins every thread it started.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "remote/http_limits.h"
#include "remote/http_router.h"
#include "remote/http_types.h"

namespace qorv::remote {

namespace detail {
struct ServerState;
class Listener;
}  // namespace detail

struct HttpServerOptions {
  // Names the server's threads in panic reports ("Aria2 RPC 服务").
  std::string task_name = "HTTP 服务";
  // One thread suits a local service: the handler threads do the work,
  // and a single I/O thread hands events to its connections without waking
  // a second one for each of them.
  int io_threads = 1;
  // What a client may cost the server (connections, deadlines, header
  // sizes, body memory).
  HttpLimits limits;
  // Handler threads at most; 0: one per connection the limits allow and a
  // few more, so that requests never wait for each other's handlers (a
  // connection runs one request at a time).
  int max_handler_threads = 0;
  // Called once, on a handler thread, when the listener fails after Start
  // for a reason other than Stop or Close (the server no longer accepts and
  // IsRunning has turned false). May take the owner's locks; must not call
  // Start, Stop or Close of this server itself.
  std::function<void(const Error& error)> on_serve_error;
  // How long Close lets WebSocket clients finish their close handshake.
  std::chrono::milliseconds websocket_close_grace{1000};
};

class HttpServer {
 public:
  explicit HttpServer(Router router, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds listen_ip:port (port 0 picks a free port) and starts serving. The
  // error names the address: "listen tcp 127.0.0.1:6800: bind: Address
  // already in use". Fails while running and after Close. A stopped server
  // can be started again.
  Status Start(std::string_view listen_ip, int port);
  // Graceful stop; Ok when every request finished within `timeout`, else
  // ErrDeadlineExceeded ("context deadline exceeded") with those requests
  // still running to their end and closing after their reply; a later Stop
  // waits again. Either way the listener is closed at once and IsRunning is
  // false afterwards. Ok when not running.
  Status Stop(std::chrono::milliseconds timeout);
  // Hard stop, for good: cancels every request context, cuts every
  // connection (WebSocket clients get a 1001 close first, within
  // websocket_close_grace), waits for the handlers to return and joins the
  // threads.
  void Close();

  // True between a successful Start and Stop, Close or a listener failure.
  bool IsRunning() const;
  // The bound port; 0 before the first successful Start.
  int Port() const { return port_; }
  // "ip:port" of the listener, IPv6 in brackets.
  std::string ListenAddress() const;
  // Request-body bytes that now hold the body memory budget (what bodies
  // in progress have brought so far).
  std::uint64_t BodyBytesHeld() const;

 private:
  void startThreads();
  // One I/O thread's loop: ioc_.run(), polling instead of sleeping while a
  // handler's reply is awaited.
  void serve();
  void closeListener();

  const HttpServerOptions options_;
  // Declared first: destroyed last, after everything bound to it.
  boost::asio::io_context ioc_;
  std::shared_ptr<detail::ServerState> state_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;

  std::mutex mu_;  // serialises Start, Stop and Close
  std::shared_ptr<detail::Listener> listener_;  // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  std::atomic<int> port_{0};
  mutable std::mutex address_mu_;
  std::string address_;  // guarded by address_mu_
};

}  // namespace qorv::remote
