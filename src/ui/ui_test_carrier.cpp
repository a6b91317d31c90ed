/*
 * Serves the built-in page over loopback HTTP and joins one WebSocket at a time to the bridge as
 * that page. A connection passes the Host and Origin checks, then its first message must be the
 * token, in time and while no other page is connected; later messages go to BridgeCore, and
 * replies come back through the session's sender. The server's callbacks and the watchTokens
 * thread share clients_ under mu_, which is released before a connection is closed or a hook runs.
 * URL and Port are of use only after Start.
 */
#include "ui/ui_test_carrier.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "remote/http_router.h"
#include "remote/http_server.h"
#include "remote/websocket_connection.h"
#include "ui/ui_assets.h"

namespace qorv::ui {

namespace http = boost::beast::http;
using remote::WebSocketConnection;

namespace {

// WebSocket close codes the page can tell apart.
constexpr std::uint16_t kClosePolicy = 1008;

// Gives 64 hex digits, two for each byte (0x0a becomes "0a"), or an empty text when the generator
// fails, which Start then refuses.
std::string newToken() {
  unsigned char bytes[32];  // 256 bits
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool sameToken(std::string_view given, std::string_view token) {
  // The length is no secret (always 64); the bytes are compared in time
  // that does not depend on where they differ.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

remote::Response assetResponse(const remote::Request& req) {
  const UIAsset* asset = FindUIAsset(req.path);
  if (asset == nullptr) return remote::PlainTextError(http::status::not_found, "404 page not found");
  remote::Response res;
  res.set("Content-Security-Policy", bsv(UIContentSecurityPolicy()));
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::etag, bsv(asset->etag));
  res.set(http::field::cache_control, "no-cache");
  // The headers set so far go out with a 304 as well; the content type and length are added only
  // for a 200.
  if (req.Header("If-None-Match") == asset->etag) {
    res.result(http::status::not_modified);
    return res;
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, bsv(asset->content_type));
  if (req.message.method() != http::verb::head) res.body().assign(asset->body.data(), asset->body.size());
  res.content_length(asset->body.size());
  return res;
}

}  // namespace

// One connection's progress: waiting for its token until deadline, then either the page, with a
// session, or refused. It does not leave the last two states; closing removes it from clients_.
struct UITestCarrier::Client {
  std::weak_ptr<WebSocketConnection> conn;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<BridgeSession> session;  // set once the token was right
  bool refused = false;                    // closed by us; its messages are dropped
};

Result<std::pair<std::string, int>> ParseUITestBridgeListen(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("ui test bridge: expected ip:port, got {}", listen));
  const std::string ip(listen.substr(0, colon));
  const std::string_view port_text = listen.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" is caught by the end check
  // and an empty port by ec. Port 0 passes, the usual request for a free port.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Fail(Errorf("ui test bridge: bad port in {}", listen));
  }
  boost::system::error_code aec;
  const auto addr = boost::asio::ip::make_address_v4(ip, aec);
  if (aec || !addr.is_loopback()) {
    return Fail(Errorf("ui test bridge: listens on 127.0.0.0/8 only, not {}", ip));
  }
  return std::pair{ip, port};
}

// token_ is initialised from options_, so options_ must stay declared before it in the class.
UITestCarrier::UITestCarrier(BridgeCore& bridge, Hooks hooks, UITestCarrierOptions options)
    : bridge_(bridge),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      token_(options_.token.empty() ? newToken() : options_.token) {}

UITestCarrier::~UITestCarrier() { Close(); }

// A browser puts the name it was asked for in Host, so a foreign name that resolves to loopback is
// turned away here. The port is read at each call, as it is known only once the server runs.
bool UITestCarrier::hostAllowed(std::string_view host) const {
  const int port = Port();
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

Status UITestCarrier::Start(std::string_view listen) {
  if (token_.empty()) return Fail(Error::New("ui test bridge: no random token"));
  auto parsed = ParseUITestBridgeListen(listen);
  if (!parsed) return Fail(parsed.error());

  remote::Router router;
  // The page, from memory.
  remote::Handler page = [this](remote::Request& req) -> remote::Response {
    if (!hostAllowed(req.Header("Host"))) return remote::PlainTextError(http::status::forbidden, "403 forbidden host");
    if (req.message.method() != http::verb::get && req.message.method() != http::verb::head) {
      return remote::PlainTextError(http::status::method_not_allowed, "405 method not allowed");
    }
    return assetResponse(req);
  };
  router.Handle("/", page);
  router.HandlePrefix("/", page);
  remote::WebSocketRoute ws;
  ws.check = [this](const remote::Request& req) -> std::optional<remote::Response> {
    const std::string_view host = req.Header("Host");
    if (!hostAllowed(host)) return remote::PlainTextError(http::status::forbidden, "403 forbidden host");
    // The origin must be the very host and port asked for, so a page loaded from another site
    // cannot open the bridge, nor one loaded as localhost that connects to the numeric address.
    if (req.Header("Origin") != "http://" + std::string(host)) {
      return remote::PlainTextError(http::status::forbidden, "403 forbidden origin");
    }
    return std::nullopt;
  };
  ws.on_open = [this](const std::shared_ptr<WebSocketConnection>& conn, const remote::Request&) { onOpen(conn); };
  ws.on_message = [this](const std::shared_ptr<WebSocketConnection>& conn, std::string text) {
    onMessage(conn, std::move(text));
  };
  ws.max_message_bytes = options_.max_message_bytes;
  ws.queue_capacity = options_.queue_capacity;
  ws.write_failure_close_code = kClosePolicy;
  ws.write_failure_close_reason = "page too slow";
  router.HandleWebSocket("/bridge", std::move(ws));

  remote::HttpServerOptions server_options;
  server_options.task_name = "UI 测试桥";
  server_options.limits = options_.limits;
  server_ = std::make_unique<remote::HttpServer>(std::move(router), std::move(server_options));
  listen_ip_ = parsed->first;
  if (auto st = server_->Start(parsed->first, parsed->second); !st) return st;
  watchdog_ = std::thread([this] { watchTokens(); });
  return Ok();
}

// The token sits in the fragment, which browsers do not send, so it stays out of HTTP requests.
std::string UITestCarrier::URL() const { return fmt::format("http://{}:{}/#{}", listen_ip_, Port(), token_); }

int UITestCarrier::Port() const { return server_ ? server_->Port() : 0; }

void UITestCarrier::Close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  if (server_) server_->Close();
}

void UITestCarrier::onOpen(const std::shared_ptr<WebSocketConnection>& conn) {
  {
    std::lock_guard lock(mu_);
    auto& client = clients_[conn.get()];
    // onMessage may have made the entry already; its deadline and session must then be kept.
    if (!client) {
      client = std::make_shared<Client>();
      client->conn = conn;
      // Counted from the upgrade; a token that arrived first has
      // already settled it.
      client->deadline = std::chrono::steady_clock::now() + options_.token_timeout;
    }
  }
  // The watcher may be sleeping without a limit, so it must be woken to take in the new deadline.
  wake_.notify_all();
  conn->OnClosed([this, raw = conn.get()] { onClosed(raw); });
}

void UITestCarrier::onMessage(const std::shared_ptr<WebSocketConnection>& conn, std::string text) {
  std::shared_ptr<BridgeSession> session;
  bool opened = false;
  {
    std::unique_lock lock(mu_);
    auto& client = clients_[conn.get()];
    if (!client) {
      client = std::make_shared<Client>();
      client->conn = conn;
      client->deadline = std::chrono::steady_clock::now() + options_.token_timeout;
    }
    if (client->refused) return;
    if (client->session) {
      session = client->session;
    } else {
      const char* refusal = nullptr;
      // Checked here as well, since a token can arrive before the watcher has woken. The token is
      // tested before page_, so a client with a wrong one is not told that a page is connected.
      if (std::chrono::steady_clock::now() >= client->deadline) {
        refusal = "token too late";
      } else if (!sameToken(text, token_)) {
        refusal = "invalid token";
      } else if (page_ != nullptr) {
        refusal = "another page is connected";
      }
      if (refusal != nullptr) {
        client->refused = true;
        lock.unlock();
        conn->Close(kClosePolicy, refusal);
        return;
      }
      std::weak_ptr<WebSocketConnection> weak = conn;
      // Called under mu_ so that of two connections with the right token just one becomes the
      // page. The sender holds a weak pointer, as a strong one would tie the connection's life to
      // the session.
      client->session = bridge_.Connect(
          [weak](std::string out) {
            auto c = weak.lock();
            // A page that fell this far behind has lost a reply or an
            // event; it must reconnect rather than go on with a wrong view.
            if (c && c->TrySend(std::move(out)) == WebSocketConnection::SendResult::kQueueFull) {
              c->Close(kClosePolicy, "page too slow");
            }
          },
          SessionTrust::kAuthenticatedPage);
      page_ = conn.get();
      session = client->session;
      opened = true;
    }
  }
  if (opened) {
    if (hooks_.on_page_open) hooks_.on_page_open(session);
    return;
  }
  bridge_.Receive(session, text);
}

// conn is a key here and is not dereferenced. Only the page's connection has a session to end; one
// still waiting or refused just loses its entry. The place is free for the next page before the
// hook runs.
void UITestCarrier::onClosed(WebSocketConnection* conn) {
  std::shared_ptr<BridgeSession> page_session;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(conn);
    if (it == clients_.end()) return;
    if (page_ == conn) {
      page_ = nullptr;
      page_session = it->second->session;
    }
    clients_.erase(it);
  }
  if (!page_session) return;
  bridge_.Disconnect(page_session);
  if (hooks_.on_page_closed) hooks_.on_page_closed(page_session);
}

void UITestCarrier::watchTokens() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto next = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<WebSocketConnection>> late;
    for (auto& [raw, client] : clients_) {
      if (client->session || client->refused) continue;
      if (client->deadline <= now) {
        // Marked before the lock is dropped, so a token arriving meanwhile is ignored.
        client->refused = true;
        if (auto c = client->conn.lock()) late.push_back(std::move(c));
      } else {
        // With deadlines 2 s and 5 s away the thread sleeps 2 s, then looks again.
        next = std::min(next, client->deadline);
      }
    }
    if (!late.empty()) {
      lock.unlock();
      for (const auto& c : late) c->Close(kClosePolicy, "token too late");
      // Drops these references before locking, so that a connection whose last reference is here
      // is not destroyed under mu_.
      late.clear();
      lock.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace qorv::ui
