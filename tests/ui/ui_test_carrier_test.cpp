/*
 * Starts a carrier on a loopback port and talks to it over real sockets as a page would: plain
 * GETs for the page, a WebSocket upgrade on /bridge, the token as first message, then bridge
 * calls. The fixture takes token and port from the started carrier, and the open and close hooks
 * bump counters under a mutex that tests can wait on. Refusals come in two stages: a wrong Host or
 * Origin gets 403 instead of the upgrade, while a bad or late token, or a second page, is closed
 * with code 1008 after it.
 */
#include "ui/ui_test_carrier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/logger.h"

namespace qorv::ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A client that never hears back gives up here instead of hanging the run.
constexpr int kClientTimeoutSeconds = 60;

BindingTable echoTable() {
  BindingTable t;
  (void)t.Add("Test.Echo", false, [](const Json& a) -> Result<Json> { return a.empty() ? Json() : a[0]; });
  return t;
}

// A blocking WebSocket client. ioc is declared before ws because ws is built on it and must be
// destroyed first.
struct PageClient {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  bool open = false;

  // Upgrades with the given Host header and Origin (empty: none).
  void Connect(int port, const std::string& host, const std::string& origin, const std::string& target = "/bridge") {
    tcp::resolver resolver(ioc);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    timeval tv{kClientTimeoutSeconds, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The decorator runs while the handshake builds its request, so it has to be set before that.
    // An empty origin leaves the header out altogether instead of sending a blank one.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    // With the error code overload a refused upgrade shows as open == false and does not throw.
    ws.handshake(res, host, target, ec);
    open = !ec;
  }
  void Send(const std::string& text) { ws.write(asio::buffer(text)); }
  // The next message, or empty once the server closed; the close code then.
  std::string Read(beast::error_code& ec) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    return ec ? std::string() : beast::buffers_to_string(buf.data());
  }
  // The reason is filled in by the server's close frame, so ask for it only after Read has
  // reported the close.
  int CloseCode() const { return ws.reason().code; }
};

// The status a plain upgrade request gets, read as HTTP.
http::status upgradeStatus(int port, const std::string& host, const std::string& origin, const std::string& target) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  tcp::resolver resolver(ioc);
  asio::connect(s, resolver.resolve("127.0.0.1", std::to_string(port)));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  if (!origin.empty()) req.set(http::field::origin, origin);
  // With these four headers the upgrade request is complete, so a refusal comes from the Host or
  // Origin under test and not from a malformed handshake.
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  // A failed read leaves the response at its default status, 200, so a caller that expects 403
  // still fails.
  http::read(s, buf, res, ec);
  return res.result();
}

class UITestCarrierTest : public ::testing::Test {
 protected:
  // The long default keeps the token timeout out of the way of tests that are about something
  // else.
  void StartCarrier(std::chrono::milliseconds token_timeout = std::chrono::seconds(60)) {
    UITestCarrierOptions o;
    o.token_timeout = token_timeout;
    UITestCarrier::Hooks hooks;
    hooks.on_page_open = [this](const std::shared_ptr<BridgeSession>& s) {
      // The session becomes the bridge's window before the counter moves, so a test that has
      // waited for opened_ can emit at once.
      bridge_.SetWindow(s);
      std::lock_guard lock(mu_);
      ++opened_;
      cv_.notify_all();
    };
    hooks.on_page_closed = [this](const std::shared_ptr<BridgeSession>&) {
      std::lock_guard lock(mu_);
      ++closed_;
      cv_.notify_all();
    };
    carrier_ = std::make_unique<UITestCarrier>(bridge_, std::move(hooks), o);
    // Port 0 lets the system choose a free port, so the URL and the port can be read only after
    // Start.
    ASSERT_TRUE(carrier_->Start("127.0.0.1:0"));
    const std::string url = carrier_->URL();
    token_ = url.substr(url.find('#') + 1);
    port_ = carrier_->Port();
    self_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The hooks use mu_, cv_ and the counters, which are declared after carrier_ and so destroyed
    // before it; the carrier is closed here while they still exist.
    if (carrier_) carrier_->Close();
    // Applies to every test of this fixture: the token must not appear in a captured log line,
    // including those written while closing.
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(token_), std::string::npos) << line;
  }
  // The counter comes in by reference, so each wakeup rereads it under the lock. A count already
  // reached returns at once; a timeout returns false.
  bool WaitFor(const int& counter, int want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(kClientTimeoutSeconds), [&] { return counter >= want; });
  }
  // An authenticated page that answers calls.
  void ExpectWorkingPage(PageClient& c) {
    c.Connect(port_, self_, "http://" + self_);
    ASSERT_TRUE(c.open);
    // The token gets no reply of its own. The first message back answers the call below, which
    // shows that the token was accepted.
    c.Send(token_);
    c.Send(R"({"t":"call","id":1,"n":"Test.Echo","a":["hi"]})");
    beast::error_code ec;
    // Parsing without exceptions turns an empty read into a discarded value, so the check of ec
    // below reports the real cause.
    const Json reply = Json::parse(c.Read(ec), nullptr, false);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["v"], "hi");
  }

  LogCapture log_;
  // Declared before carrier_, which is built on it, so the bridge outlives the carrier.
  BridgeCore bridge_{echoTable()};
  std::unique_ptr<UITestCarrier> carrier_;
  std::string token_;
  int port_ = 0;
  std::string self_;
  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0;
  int closed_ = 0;
};

TEST_F(UITestCarrierTest, TheTokenIsFreshPerLaunchAndOnlyInTheFragment) {
  StartCarrier();
  // 64 lowercase hex digits, that is 32 bytes.
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(carrier_->URL(), "http://" + self_ + "/#" + token_);
  BridgeCore other_bridge{echoTable()};
  UITestCarrier other(other_bridge, {});
  ASSERT_TRUE(other.Start("127.0.0.1:0"));
  EXPECT_NE(other.URL().substr(other.URL().find('#') + 1), token_);
}

TEST_F(UITestCarrierTest, AnAuthenticatedPageCallsAndGetsEvents) {
  StartCarrier();
  PageClient c;
  ExpectWorkingPage(c);
  ASSERT_TRUE(WaitFor(opened_, 1));
  EXPECT_TRUE(bridge_.Emit("app_log", "line"));
  beast::error_code ec;
  const Json ev = Json::parse(c.Read(ec), nullptr, false);
  EXPECT_EQ(ev["t"], "ev");
  EXPECT_EQ(ev["name"], "app_log");
}

TEST_F(UITestCarrierTest, RefusesWrongHostOriginAndToken) {
  StartCarrier();
  const std::string self = self_;
  const std::string localhost = "localhost:" + std::to_string(port_);
  struct Case {
    const char* what;
    std::string host, origin, target;
    std::optional<std::string> first;  // set: upgraded, then this is sent
  };
  // The token rows sit right at the edges: 65 and 63 characters around the valid 64, so matching a
  // prefix in either direction is not enough. A token in the query does not hinder the upgrade,
  // but the first message must still be the token.
  const Case cases[] = {
      {"foreign Host (DNS rebinding)", "evil.example:" + std::to_string(port_), "http://evil.example:" + std::to_string(port_), "/bridge", {}},
      {"Host without port", "127.0.0.1", "http://127.0.0.1", "/bridge", {}},
      {"Host on another port", "127.0.0.1:1", "http://127.0.0.1:1", "/bridge", {}},
      {"foreign Origin", self, "http://evil.example", "/bridge", {}},
      {"Origin of the other loopback name", self, "http://" + localhost, "/bridge", {}},
      {"https Origin", self, "https://" + self, "/bridge", {}},
      {"no Origin", self, "", "/bridge", {}},
      {"wrong token", self, "http://" + self, "/bridge", std::string(64, '0')},
      {"token with one byte more", self, "http://" + self, "/bridge", token_ + "0"},
      {"token cut short", self, "http://" + self, "/bridge", token_.substr(0, 63)},
      {"token missing: a call first", self, "http://" + self, "/bridge",
       std::string(R"({"t":"call","id":1,"n":"Test.Echo","a":[]})")},
      {"token in the query is not a token", self, "http://" + self, "/bridge?token=" + token_,
       std::string(R"({"t":"call","id":1,"n":"Test.Echo","a":[]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PageClient page;
    page.Connect(port_, c.host, c.origin, c.target);
    // No first message means that the upgrade itself must fail. The WebSocket client only shows
    // that it did, so the same request is sent again as plain HTTP to read the status.
    if (!c.first) {
      EXPECT_FALSE(page.open);
      EXPECT_EQ(upgradeStatus(port_, c.host, c.origin, c.target), http::status::forbidden);
      continue;
    }
    ASSERT_TRUE(page.open);
    page.Send(*c.first);
    beast::error_code ec;
    // The server answers a wrong first message with nothing but the close, so the Echo call sent
    // in place of a token is never run for a reply. 1008 is the policy violation code.
    EXPECT_EQ(page.Read(ec), "");
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(page.CloseCode(), 1008);
  }
  // localhost is our own name too, with its own origin.
  PageClient by_name;
  by_name.Connect(port_, localhost, "http://" + localhost);
  EXPECT_TRUE(by_name.open);
  // opened_ counts authenticated pages, not upgraded ones: by_name is connected but has sent no
  // token.
  EXPECT_EQ(opened_, 0);
}

TEST_F(UITestCarrierTest, ALateOrMissingTokenClosesTheConnection) {
  StartCarrier(std::chrono::milliseconds(300));
  for (bool send_late : {false, true}) {
    SCOPED_TRACE(send_late ? "late" : "never sent");
    PageClient c;
    c.Connect(port_, self_, "http://" + self_);
    ASSERT_TRUE(c.open);
    beast::error_code ec;
    EXPECT_EQ(c.Read(ec), "");  // the server closes when the time is up
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(c.CloseCode(), 1008);
    if (send_late) {
      beast::error_code wec;
      // The connection is already closed, so the right token can't even be written, let alone
      // accepted.
      c.ws.write(asio::buffer(token_), wec);
      EXPECT_TRUE(wec);
    }
  }
  EXPECT_EQ(opened_, 0);
}

TEST_F(UITestCarrierTest, ASecondPageIsRefusedWhileOneIsConnected) {
  StartCarrier();
  auto first = std::make_unique<PageClient>();
  ExpectWorkingPage(*first);
  PageClient second;
  second.Connect(port_, self_, "http://" + self_);
  // The second page gets its upgrade and sends the right token; it is closed because the first
  // page holds the bridge.
  ASSERT_TRUE(second.open);
  second.Send(token_);
  beast::error_code ec;
  EXPECT_EQ(second.Read(ec), "");
  EXPECT_EQ(second.CloseCode(), 1008);
  // The first page going away is the window closing; then a new page may
  // connect.
  first->ws.close(websocket::close_code::normal);
  first.reset();
  // Without this wait the third page could arrive while the first still counts as connected, and
  // be refused.
  ASSERT_TRUE(WaitFor(closed_, 1));
  PageClient third;
  ExpectWorkingPage(third);
  // The first and third page make two; the refused second one is not counted.
  EXPECT_TRUE(WaitFor(opened_, 2));
}

struct HttpReply {
  http::status status{};
  std::string csp, etag, type, body;
};

HttpReply get(int port, const std::string& host, const std::string& target, const std::string& if_none_match = "") {
  asio::io_context ioc;
  tcp::socket s(ioc);
  tcp::resolver resolver(ioc);
  asio::connect(s, resolver.resolve("127.0.0.1", std::to_string(port)));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  if (!if_none_match.empty()) req.set(http::field::if_none_match, if_none_match);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  // This overload throws on a failed read, so a broken connection can't pass for a default 200
  // reply.
  http::read(s, buf, res);
  return {res.result(), std::string(res["Content-Security-Policy"]), std::string(res[http::field::etag]),
          std::string(res[http::field::content_type]), res.body()};
}

TEST_F(UITestCarrierTest, ServesOnlyTheEmbeddedPageToOurOwnHost) {
  StartCarrier();
  const HttpReply index = get(port_, self_, "/");
  EXPECT_EQ(index.status, http::status::ok);
  EXPECT_EQ(index.csp, UIContentSecurityPolicy());
  EXPECT_EQ(index.type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, FindUIAsset("/index.html")->body);
  // Sending back the ETag just received gets 304.
  EXPECT_EQ(get(port_, self_, "/", index.etag).status, http::status::not_modified);
  // The carrier cuts the query before the lookup, since FindUIAsset by itself misses a path with
  // "?x=1".
  EXPECT_EQ(get(port_, self_, "/index.html?x=" + token_).status, http::status::ok);
  struct Case {
    const char* what;
    std::string host, target;
    http::status want;
  };
  // The Host rule covers plain page requests as well: the last two rows ask for "/", which exists,
  // and still get 403.
  const Case cases[] = {
      {"unknown path", self_, "/nope.js", http::status::not_found},
      {"traversal", self_, "/../../etc/passwd", http::status::not_found},
      {"encoded traversal", self_, "/%2e%2e/%2e%2e/etc/passwd", http::status::not_found},
      {"foreign Host", "evil.example:" + std::to_string(port_), "/", http::status::forbidden},
      {"no port in Host", "127.0.0.1", "/", http::status::forbidden},
  };
  for (const auto& c : cases) EXPECT_EQ(get(port_, c.host, c.target).status, c.want) << c.what;
}

TEST(UITestBridgeListen, OnlyLoopbackAddressesAreAccepted) {
  // The text is only parsed and nothing is bound, so a fixed port does no harm here. Any 127.x.x.x
  // literal will do, but names and the IPv6 loopback are refused, and the port must be there, in
  // range and all digits.
  for (const char* ok : {"127.0.0.1:0", "127.8.9.10:6801"}) EXPECT_TRUE(ParseUITestBridgeListen(ok)) << ok;
  for (const char* bad : {"0.0.0.0:0", "192.168.1.2:0", "localhost:0", "[::1]:0", "127.0.0.1", "127.0.0.1:",
                          "127.0.0.1:70000", "127.0.0.1:-1", "127.0.0.1:8x"}) {
    EXPECT_FALSE(ParseUITestBridgeListen(bad)) << bad;
  }
}

}  // namespace
}  // namespace qorv::ui
