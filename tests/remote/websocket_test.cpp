#include "remote/websocket_hub.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "remote/http_server.h"
#include "remote/test_clients.h"
#include "remote/websocket_origin.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using testing::WsTestClient;
namespace websocket = boost::beast::websocket;

// Polls until pred holds or the time is up.
template <class Pred>
bool soon(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// An event-stream server: a token in the query, extension origins, every
// client in one hub with a greeting queued first.
class EventServer {
 public:
  explicit EventServer(WebSocketRoute route = {}) {
    WebSocketHubOptions hub_options;
    hub_options.overflow_close_reason = "too slow";
    hub_options.on_overflow = [this](const std::shared_ptr<WebSocketConnection>&) { ++overflows; };
    hub = std::make_unique<WebSocketHub>(hub_options);
    route.check = [](const Request& req) -> std::optional<Response> {
      if (req.Method() != "GET") return PlainTextError(http::status::method_not_allowed, "仅支持 GET");
      if (req.QueryValue("token") != "secret") return PlainTextError(http::status::unauthorized, "鉴权失败");
      return std::nullopt;
    };
    route.allowed_origins = {"chrome-extension://*", "moz-extension://*"};
    route.on_open = [this](const std::shared_ptr<WebSocketConnection>& conn, const Request&) {
      if (!hub->Add(conn, [] { return std::vector<std::string>{"hello"}; })) {
        conn->Close(1011, "init failed");
        return;
      }
      std::lock_guard lock(mu);
      conns.push_back(conn);
    };
    route.on_write_error = [this](const std::shared_ptr<WebSocketConnection>&, const Error& err) {
      std::lock_guard lock(mu);
      write_errors.push_back(err);
    };
    Router router;
    router.HandleWebSocket("/events", std::move(route));
    server = std::make_unique<HttpServer>(std::move(router));
    EXPECT_TRUE(server->Start("127.0.0.1", 0));
  }

  int Port() const { return server->Port(); }
  std::shared_ptr<WebSocketConnection> Conn(size_t i) {
    std::lock_guard lock(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
  std::vector<Error> WriteErrors() {
    std::lock_guard lock(mu);
    return write_errors;
  }

  std::atomic<int> overflows = 0;
  std::unique_ptr<WebSocketHub> hub;
  std::unique_ptr<HttpServer> server;

 private:
  std::mutex mu;
  std::vector<std::shared_ptr<WebSocketConnection>> conns;
  std::vector<Error> write_errors;
};

TEST(WebSocketTest, UpgradeChecksRunBeforeTheHandshake) {
  EventServer es;
  struct Case {
    const char* name;
    std::string target;
    std::string origin;
    unsigned status;  // 101 when upgraded
  };
  const Case cases[] = {
      {"no origin", "/events?token=secret", "", 101},
      {"extension origin", "/events?token=secret", "chrome-extension://abcdef", 101},
      {"firefox origin, any case", "/events?token=secret", "MOZ-Extension://Abc", 101},
      {"same host", "/events?token=secret", fmt::format("http://127.0.0.1:{}", es.Port()), 101},
      {"web page", "/events?token=secret", "https://evil.example", 403},
      {"web page on another port", "/events?token=secret", "http://127.0.0.1:1", 403},
      {"wrong token", "/events?token=Secret", "", 401},
      {"no token", "/events", "chrome-extension://abcdef", 401},
  };
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& client = *clients.emplace_back(std::make_unique<WsTestClient>(es.Port()));
    auto ec = client.Connect(c.target, c.origin);
    EXPECT_EQ(client.response().result_int(), c.status) << ec.message();
    if (c.status == 101) {
      ASSERT_FALSE(ec);
      EXPECT_EQ(client.Read(), "hello");
    } else {
      EXPECT_TRUE(ec);
      EXPECT_EQ(client.response()[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
  EXPECT_TRUE(soon([&] { return es.hub->Size() == 4; })) << "the upgraded clients stay connected";

  // A plain request to the route gets the check's answer, not an upgrade.
  testing::HttpTestClient plain(es.Port());
  ASSERT_FALSE(plain.Connect());
  auto res = plain.RoundTrip(http::verb::post, "/events?token=secret");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::method_not_allowed);
  EXPECT_EQ(res->body(), "仅支持 GET\n");
}

TEST(WebSocketTest, BroadcastReachesEveryClientAfterItsGreeting) {
  EventServer es;
  WsTestClient a(es.Port()), b(es.Port());
  ASSERT_FALSE(a.Connect("/events?token=secret"));
  ASSERT_FALSE(b.Connect("/events?token=secret"));
  ASSERT_TRUE(soon([&] { return es.hub->Size() == 2; }));
  // Fewer than a queue's worth, so nobody can be dropped however the
  // writers are scheduled.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(es.hub->Broadcast(fmt::format("m{}", i)), 0);
  for (auto* c : {&a, &b}) {
    EXPECT_EQ(c->Read(), "hello");
    for (int i = 0; i < 10; ++i) ASSERT_EQ(c->Read(), fmt::format("m{}", i));
  }
}

TEST(WebSocketTest, ClientWhoseQueueIsFullIsDroppedAndOthersGoOn) {
  WebSocketRoute route;
  route.close_timeout = 300ms;
  // Only the full queue may drop the slow client: on a busy machine the
  // loop below can take longer than the default write time-out, which would
  // drop it first for its stuck write.
  route.write_timeout = 10min;
  EventServer es(route);
  WsTestClient fast(es.Port()), slow(es.Port());
  ASSERT_FALSE(fast.Connect("/events?token=secret"));
  ASSERT_TRUE(soon([&] { return es.hub->Size() == 1 && es.Conn(0); }));
  // The slow client never reads; a small receive buffer makes the server's
  // writes back up sooner.
  ASSERT_FALSE(slow.Connect("/events?token=secret", "", 4096));
  ASSERT_TRUE(soon([&] { return es.hub->Size() == 2 && es.Conn(1); }));
  ASSERT_EQ(fast.Read(), "hello");

  const std::string big(1 << 20, 'x');
  int sent = 0;
  while (es.overflows == 0 && sent < 200) {
    es.hub->Broadcast(big);
    ++sent;
    auto got = fast.Read();
    ASSERT_TRUE(got) << "the fast client keeps up";
    ASSERT_EQ(got->size(), big.size());
  }
  EXPECT_EQ(es.overflows, 1);
  EXPECT_GT(sent, 16) << "16 messages wait before a client counts as full";
  EXPECT_EQ(es.hub->Size(), 1u);
  EXPECT_EQ(es.Conn(1)->TrySend("more"), WebSocketConnection::SendResult::kClosed);

  es.hub->Broadcast("after");
  EXPECT_EQ(fast.Read(), "after");
}

TEST(WebSocketTest, StuckWriteTimesOutAndDropsTheClient) {
  WebSocketRoute route;
  route.write_timeout = 200ms;
  EventServer es(route);
  WsTestClient slow(es.Port());
  ASSERT_FALSE(slow.Connect("/events?token=secret", "", 4096));
  // The hub knows the client a moment before the open handler records it.
  ASSERT_TRUE(soon([&] { return es.hub->Size() == 1 && es.Conn(0); }));
  auto conn = es.Conn(0);
  auto big = std::make_shared<const std::string>(4 << 20, 'x');
  ASSERT_EQ(conn->TrySend(big), WebSocketConnection::SendResult::kQueued);
  // More than the socket buffers hold; the time-out may already strike
  // while these are queued.
  for (int i = 0; i < 8; ++i) {
    if (conn->TrySend(big) != WebSocketConnection::SendResult::kQueued) break;
  }
  ASSERT_TRUE(soon([&] { return !es.WriteErrors().empty(); }));
  EXPECT_TRUE(es.WriteErrors()[0].Is(ErrDeadlineExceeded)) << es.WriteErrors()[0].Message();
  EXPECT_TRUE(soon([&] { return es.hub->Size() == 0; }));
  EXPECT_TRUE(conn->IsClosed());
}

// With a close frame configured for failed writes, the stuck client is
// still reported and dropped, and when it reads again it drains what was
// already on its way and then learns why (the event stream's 1001).
TEST(WebSocketTest, StuckWriteEndsWithTheConfiguredCloseFrame) {
  WebSocketRoute route;
  route.write_timeout = 200ms;
  route.close_timeout = 60s;  // the client below reads only after the report
  route.write_failure_close_code = 1001;
  route.write_failure_close_reason = "事件推送失败";
  EventServer es(route);
  WsTestClient slow(es.Port());
  ASSERT_FALSE(slow.Connect("/events?token=secret", "", 4096));
  ASSERT_TRUE(soon([&] { return es.hub->Size() == 1 && es.Conn(0); }));
  auto conn = es.Conn(0);
  auto big = std::make_shared<const std::string>(4 << 20, 'x');
  ASSERT_EQ(conn->TrySend(big), WebSocketConnection::SendResult::kQueued);
  for (int i = 0; i < 8; ++i) {
    if (conn->TrySend(big) != WebSocketConnection::SendResult::kQueued) break;
  }
  ASSERT_TRUE(soon([&] { return !es.WriteErrors().empty(); }));
  EXPECT_TRUE(es.WriteErrors()[0].Is(ErrDeadlineExceeded)) << es.WriteErrors()[0].Message();
  EXPECT_EQ(conn->TrySend(big), WebSocketConnection::SendResult::kClosed) << "nothing more is queued";
  ASSERT_TRUE(slow.WaitClosed(60s));
  EXPECT_EQ(slow.reason().code, 1001);
  EXPECT_EQ(std::string(slow.reason().reason.data(), slow.reason().reason.size()), "事件推送失败");
  EXPECT_TRUE(soon([&] { return es.hub->Size() == 0 || conn->IsClosed(); }));
  EXPECT_EQ(es.WriteErrors().size(), 1u) << "reported once";
}

TEST(WebSocketTest, PingsAreAnsweredAndDataMessagesCloseTheStream) {
  EventServer es;
  WsTestClient client(es.Port());
  ASSERT_FALSE(client.Connect("/events?token=secret"));
  ASSERT_EQ(client.Read(), "hello");
  std::atomic<int> pongs = 0;
  client.SetPongHandler([&] { ++pongs; });
  ASSERT_FALSE(client.Ping());
  // The client sees the pong inside a read, which a message completes; the
  // server answers the ping in its own time, so messages go until it has.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pongs == 0 && std::chrono::steady_clock::now() < deadline) {
    es.hub->Broadcast("tick");
    ASSERT_EQ(client.Read(), "tick");
  }
  EXPECT_EQ(pongs, 1);

  ASSERT_FALSE(client.Write("hi"));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.reason().code, websocket::close_code::policy_error);
  EXPECT_TRUE(soon([&] { return es.hub->Size() == 0; }));
}

TEST(WebSocketTest, ClientCloseRemovesItFromTheHub) {
  EventServer es;
  WsTestClient client(es.Port());
  ASSERT_FALSE(client.Connect("/events?token=secret"));
  ASSERT_EQ(client.Read(), "hello");
  ASSERT_TRUE(soon([&] { return es.hub->Size() == 1 && es.Conn(0); }));
  EXPECT_FALSE(client.CloseHandshake());
  EXPECT_TRUE(soon([&] { return es.hub->Size() == 0; }));
  EXPECT_EQ(es.Conn(0)->TrySend("late"), WebSocketConnection::SendResult::kClosed);
}

TEST(WebSocketTest, StopDoesNotWaitForClientsAndCloseAllSendsTheReason) {
  EventServer es;
  WsTestClient client(es.Port());
  ASSERT_FALSE(client.Connect("/events?token=secret"));
  ASSERT_EQ(client.Read(), "hello");
  ASSERT_TRUE(soon([&] { return es.hub->Size() == 1; }));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(es.server->Stop(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  es.hub->Broadcast("still here");
  EXPECT_EQ(client.Read(), "still here");

  es.hub->CloseAll(1001, "Extension API 服务已停止");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.reason().code, websocket::close_code::going_away);
  EXPECT_EQ(std::string(client.reason().reason.data(), client.reason().reason.size()),
            "Extension API 服务已停止");
  EXPECT_EQ(es.hub->Size(), 0u);
}

TEST(WebSocketTest, ServerCloseEndsClientsThatOutliveIt) {
  EventServer es;
  WsTestClient client(es.Port());
  ASSERT_FALSE(client.Connect("/events?token=secret"));
  ASSERT_EQ(client.Read(), "hello");
  // The hub knows the client a moment before the open handler records it.
  ASSERT_TRUE(soon([&] { return es.hub->Size() == 1 && es.Conn(0); }));
  auto conn = es.Conn(0);
  es.server.reset();
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.reason().code, websocket::close_code::going_away);
  EXPECT_EQ(es.hub->Size(), 0u);
  EXPECT_EQ(conn->TrySend("late"), WebSocketConnection::SendResult::kClosed);
  conn->Close(1000, "");  // harmless on a dead server
}

TEST(WebSocketTest, OriginPatternsMatchLikeShellGlobsWithinOneSegment) {
  struct Case {
    const char* pattern;
    const char* target;
    bool match;
  };
  const Case cases[] = {
      {"chrome-extension://*", "chrome-extension://abcdef", true},
      {"chrome-extension://*", "CHROME-EXTENSION://ABC", true},
      {"chrome-extension://*", "chrome-extension://a/b", false},
      {"chrome-extension://*", "moz-extension://abc", false},
      {"*.example.com", "app.example.com", true},
      {"*.example.com", "example.com", false},
      {"host:?0", "host:80", true},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchOriginPattern(c.pattern, c.target), c.match) << c.pattern << " vs " << c.target;
  }
}

}  // namespace
}  // namespace qorv::remote
