#include "remote/http_server.h"

#include "base/panic_safe.h"
#include "remote/asio_error.h"
#include "remote/http_listener.h"
#include "remote/http_session.h"
#include "remote/server_state.h"
#include "remote/websocket_connection.h"

namespace qorv::remote {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
// Close waits this long for cut connections to unwind before it stops the
// I/O threads; whatever is left is destroyed with the io_context.
constexpr std::chrono::milliseconds kCloseUnwind{2000};

// Handler threads beyond one per connection: WebSocket checks and the
// server's own small jobs.
constexpr int kExtraHandlerThreads = 16;

template <class T>
std::vector<std::shared_ptr<T>> lockAll(
    const std::unordered_map<std::uint64_t, std::weak_ptr<T>>& registry) {
  std::vector<std::shared_ptr<T>> out;
  for (auto& [id, weak] : registry) {
    if (auto p = weak.lock()) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::shared_ptr<detail::HttpSession>> lockAll(
    const std::unordered_map<std::uint64_t, detail::ServerState::SessionEntry>& registry) {
  std::vector<std::shared_ptr<detail::HttpSession>> out;
  for (auto& [id, entry] : registry) {
    if (auto p = entry.session.lock()) out.push_back(std::move(p));
  }
  return out;
}

int handlerThreads(const HttpServerOptions& options) {
  if (options.max_handler_threads > 0) return options.max_handler_threads;
  return std::max(options.limits.max_connections, 1) + kExtraHandlerThreads;
}

Result<net::ip::address> resolveListenHost(net::io_context& ioc, std::string_view host,
                                           const std::string& address) {
  if (host.empty()) return net::ip::address(net::ip::address_v4::any());
  boost::system::error_code ec;
  auto ip = net::ip::make_address(std::string(host), ec);
  if (!ec) return ip;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(std::string(host), "", tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Fail(Error::FromCode(detail::ToStdError(ec), fmt::format("listen tcp {}: lookup {}: {}", address, host,
                                                ec ? ec.message() : "no such host")));
  }
  return results.begin()->endpoint().address();
}
}  // namespace

HttpServer::HttpServer(Router router, HttpServerOptions options)
    : options_(std::move(options)),
      // With one I/O thread Asio keeps the thread's own completions in a
      // private queue instead of waking the reactor for each of them.
      ioc_(std::max(options_.io_threads, 1)),
      state_(std::make_shared<detail::ServerState>(std::move(router), options_.task_name, handlerThreads(options_),
                                                   options_.limits)) {}

HttpServer::~HttpServer() { Close(); }

bool HttpServer::IsRunning() const { return state_->running; }

std::uint64_t HttpServer::BodyBytesHeld() const {
  std::lock_guard lock(state_->mu);
  return state_->body_bytes;
}

std::string HttpServer::ListenAddress() const {
  std::lock_guard lock(address_mu_);
  return address_;
}

Status HttpServer::Start(std::string_view listen_ip, int port) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Errorf("http server closed"));
  if (state_->running) return Fail(Errorf("http server already running"));
  std::string address = JoinHostPort(listen_ip, port);
  if (port < 0 || port > 65535) return Fail(Errorf("listen tcp {}: invalid port", address));
  auto ip = resolveListenHost(ioc_, listen_ip, address);
  if (!ip) return Fail(ip.error());

  auto listener = std::make_shared<detail::Listener>(ioc_, state_, options_.on_serve_error, options_.io_threads <= 1);
  if (auto st = listener->Open(tcp::endpoint(*ip, static_cast<unsigned short>(port)), address);
      !st) {
    return st;
  }
  startThreads();
  port_ = listener->Port();
  {
    std::lock_guard address_lock(address_mu_);
    address_ = JoinHostPort(ip->to_string(), port_);
  }
  state_->stopping = false;
  state_->running = true;
  listener_ = listener;
  listener->Run();
  return Ok();
}

void HttpServer::startThreads() {
  if (!threads_.empty()) return;
  work_.emplace(net::make_work_guard(ioc_));
  int n = options_.io_threads < 1 ? 1 : options_.io_threads;
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // A completion handler that throws takes only its own connection
      // down; the thread goes back to serving the others.
      while (!RunSafe(options_.task_name, [this] { serve(); })) {
      }
    });
  }
}

void HttpServer::serve() {
  // The I/O thread sleeps while handler threads work: what must answer at
  // once is answered on this thread by a route's quick handler, and a
  // handler thread's reply wakes it. (Polling for the reply instead took a
  // core for up to milliseconds per request.)
  ioc_.run();
}

void HttpServer::closeListener() {
  state_->running = false;
  if (!listener_) return;
  listener_->Close();
  listener_.reset();
}

Status HttpServer::Stop(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  state_->stopping = true;
  closeListener();
  std::vector<std::shared_ptr<detail::HttpSession>> sessions;
  {
    std::lock_guard state_lock(state_->mu);
    sessions = lockAll(state_->sessions);
  }
  for (auto& s : sessions) s->OnServerStopping();
  sessions.clear();
  std::unique_lock state_lock(state_->mu);
  if (!state_->cv.wait_until(state_lock, deadline, [this] { return state_->active == 0; })) {
    return Fail(ErrDeadlineExceeded);
  }
  return Ok();
}

void HttpServer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  state_->stopping = true;
  closeListener();
  state_->root->Cancel();
  if (threads_.empty()) {
    state_->pool.Shutdown();
    return;
  }

  // WebSocket clients first get a proper close, then everything is cut.
  std::vector<std::shared_ptr<WebSocketConnection>> sockets;
  {
    std::lock_guard state_lock(state_->mu);
    sockets = lockAll(state_->websockets);
  }
  for (auto& ws : sockets) ws->Close(1001, "");
  sockets.clear();
  {
    std::unique_lock state_lock(state_->mu);
    state_->cv.wait_for(state_lock, options_.websocket_close_grace,
                        [this] { return state_->live_websockets == 0; });
  }
  std::vector<std::shared_ptr<detail::HttpSession>> sessions;
  {
    std::lock_guard state_lock(state_->mu);
    sessions = lockAll(state_->sessions);
    sockets = lockAll(state_->websockets);
  }
  for (auto& s : sessions) s->OnServerClose();
  for (auto& ws : sockets) ws->Abort();
  sessions.clear();
  sockets.clear();

  // Handlers see their contexts cancelled; wait for them to return.
  state_->pool.Shutdown();
  {
    std::unique_lock state_lock(state_->mu);
    state_->cv.wait_for(state_lock, kCloseUnwind, [this] {
      return state_->sessions.empty() && state_->live_websockets == 0;
    });
  }
  state_->MarkIoStopped();
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // WebSocket objects held by their owners must let go of everything bound
  // to the io_context before it is destroyed with this object.
  {
    std::lock_guard state_lock(state_->mu);
    sockets = lockAll(state_->websockets);
  }
  for (auto& ws : sockets) ws->releaseIo();
}

}  // namespace qorv::remote
