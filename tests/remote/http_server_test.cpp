#include "remote/http_server.h"

#include <sys/resource.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "remote/test_clients.h"
#include "support/thread_count.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using ::testing::HasSubstr;

// A routing table shaped like the RPC server's: one exact path whose
// handler answers every method itself, plus a prefix route.
Router makeRouter() {
  Router router;
  router.Handle("/jsonrpc", [](Request& req) {
    if (req.Method() != "POST") {
      auto res = PlainTextError(http::status::method_not_allowed, "Aria2 JSON-RPC 仅支持 POST");
      res.set("Access-Control-Allow-Origin", "*");
      return res;
    }
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = fmt::format("path={} query={} body={}", req.path, req.raw_query, req.Body());
    return res;
  });
  router.HandlePrefix("/ext/v1/tasks/", [](Request& req) {
    Response res{http::status::ok, 11};
    res.body() = req.path;
    return res;
  });
  return router;
}

struct RouteCase {
  const char* name;
  http::verb method;
  std::string target;
  unsigned status;
  std::string body;
  std::string content_type;
};

TEST(HttpServerTest, RoutesByExactPathAndAnswersInPlainText) {
  HttpServer server(makeRouter());
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  const RouteCase cases[] = {
      {"post", http::verb::post, "/jsonrpc", 200, "path=/jsonrpc query= body={}", "application/json"},
      {"query split off", http::verb::post, "/jsonrpc?a=1&b", 200,
       "path=/jsonrpc query=a=1&b body={}", "application/json"},
      {"escaped path", http::verb::post, "/json%72pc", 200, "path=/jsonrpc query= body={}",
       "application/json"},
      {"get", http::verb::get, "/jsonrpc", 405, "Aria2 JSON-RPC 仅支持 POST\n",
       "text/plain; charset=utf-8"},
      {"head gets headers only", http::verb::head, "/jsonrpc", 405, "", "text/plain; charset=utf-8"},
      {"trailing slash", http::verb::post, "/jsonrpc/", 404, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"unknown", http::verb::get, "/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"below prefix", http::verb::post, "/ext/v1/tasks/17/pause", 200, "/ext/v1/tasks/17/pause", ""},
      {"prefix itself", http::verb::get, "/ext/v1/tasks/", 404, "404 page not found\n",
       "text/plain; charset=utf-8"},
  };
  // All on one keep-alive connection.
  HttpTestClient client(server.Port());
  ASSERT_FALSE(client.Connect());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.RoundTrip(c.method, c.target, c.method == http::verb::post ? "{}" : "");
    ASSERT_TRUE(res) << client.last_error.message();
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_EQ(std::string((*res)[http::field::content_type]), c.content_type);
    EXPECT_TRUE(res->keep_alive());
    if (c.status == 405) {
      EXPECT_EQ((*res)["Access-Control-Allow-Origin"], "*");
      EXPECT_EQ((*res)["X-Content-Type-Options"], "nosniff");
    }
    if (c.status == 404) {
      EXPECT_EQ((*res)["Access-Control-Allow-Origin"], "");
    }
  }
}

TEST(HttpServerTest, BodyOverTheRouteLimitIsRefusedAndEndsTheConnection) {
  constexpr std::uint64_t kLimit = 1024;
  Router router;
  router.Handle(
      "/upload",
      [](Request& req) {
        if (req.body_error) {
          return PlainTextError(http::status::bad_request, req.body_error.Message());
        }
        Response res{http::status::ok, 11};
        res.body() = std::to_string(req.Body().size());
        return res;
      },
      kLimit);
  HttpServer server(std::move(router));
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  struct Case {
    const char* name;
    std::string request;  // raw bytes
    unsigned status;
    std::string body;
    bool closes;
  };
  auto withLength = [](std::size_t n, std::string extra = {}) {
    return fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n{}", n, extra,
                       std::string(n, 'a'));
  };
  auto chunked = [](std::size_t n) {
    return fmt::format(
        "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", n,
        std::string(n, 'a'));
  };
  const Case cases[] = {
      {"at the limit", withLength(kLimit), 200, "1024", false},
      {"over the limit", withLength(kLimit + 1), 400, "http: request body too large\n", true},
      {"chunked at the limit", chunked(kLimit), 200, "1024", false},
      {"chunked over the limit", chunked(kLimit + 1), 400, "http: request body too large\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(server.Port());
    ASSERT_FALSE(client.Connect());
    ASSERT_FALSE(client.SendRaw(c.request));
    auto res = client.Read();
    ASSERT_TRUE(res) << client.last_error.message();
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_EQ(res->keep_alive(), !c.closes);
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed());
    }
  }

  // A client that waits for 100 Continue gets it before sending the body.
  HttpTestClient client(server.Port());
  ASSERT_FALSE(client.Connect());
  ASSERT_FALSE(client.SendRaw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = client.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->result(), http::status::continue_);
  ASSERT_FALSE(client.SendRaw("hello"));
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "5");
}

TEST(HttpServerTest, KeepAliveServesRequestsInTurnOnOneConnection) {
  std::atomic<int> calls = 0;
  Router router;
  router.Handle("/n", [&](Request& req) {
    Response res{http::status::ok, 11};
    res.body() = fmt::format("{} {}", ++calls, req.remote_address);
    return res;
  });
  HttpServer server(std::move(router));
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  HttpTestClient client(server.Port());
  ASSERT_FALSE(client.Connect());
  auto local = fmt::format("127.0.0.1:{}", client.socket().local_endpoint().port());
  // Two pipelined requests, then one more after the answers.
  ASSERT_FALSE(client.SendRaw("GET /n HTTP/1.1\r\nHost: x\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 1; i <= 2; ++i) {
    auto res = client.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), fmt::format("{} {}", i, local));
  }
  auto third = client.RoundTrip(http::verb::get, "/n");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body(), fmt::format("3 {}", local));

  // HTTP/1.0 without keep-alive is answered once and closed.
  HttpTestClient old(server.Port());
  ASSERT_FALSE(old.Connect());
  ASSERT_FALSE(old.SendRaw("GET /n HTTP/1.0\r\n\r\n"));
  auto res = old.Read();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(old.WaitClosed());
}

TEST(HttpServerTest, ClientLeavingCancelsTheRunningHandlerOnly) {
  std::promise<bool> cancelled;
  std::latch entered(1);
  Router router;
  router.Handle("/wait", [&](Request& req) {
    entered.count_down();
    cancelled.set_value(req.context->WaitFor(10s));
    return EmptyResponse(http::status::ok);
  });
  router.Handle("/fast", [](Request&) { return EmptyResponse(http::status::no_content); });
  // One I/O thread: the blocked handler must not hold it.
  HttpServerOptions options;
  options.io_threads = 1;
  HttpServer server(std::move(router), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  HttpTestClient waiting(server.Port());
  ASSERT_FALSE(waiting.Connect());
  ASSERT_FALSE(waiting.SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();

  HttpTestClient other(server.Port());
  ASSERT_FALSE(other.Connect());
  auto res = other.RoundTrip(http::verb::get, "/fast");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::no_content);

  auto start = std::chrono::steady_clock::now();
  waiting.Close();
  auto future = cancelled.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The quick half of a route answers on the I/O thread, so it is served
// even while every handler thread is held; what it passes on reaches the
// route's handler with the request intact.
TEST(HttpServerTest, QuickHandlerAnswersWithoutAHandlerThread) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  Router router;
  router.Handle(
      "/rpc",
      [](Request& req) -> std::optional<Response> {
        if (req.Body() == "slow") return std::nullopt;
        Response res{http::status::ok, 11};
        res.body() = "quick " + req.Body();
        return res;
      },
      [&](Request& req) {
        entered.count_down();
        released.wait_for(10s);
        Response res{http::status::ok, 11};
        res.body() = "handler " + req.Body();
        return res;
      });
  HttpServerOptions options;
  options.max_handler_threads = 1;
  options.io_threads = 1;
  HttpServer server(std::move(router), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  HttpTestClient slow(server.Port());
  ASSERT_FALSE(slow.Connect());
  ASSERT_FALSE(slow.SendRaw("POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nslow"));
  entered.wait();

  HttpTestClient fast(server.Port());
  ASSERT_FALSE(fast.Connect());
  for (const char* body : {"a", "b"}) {
    auto res = fast.RoundTrip(http::verb::post, "/rpc", body, 5s);
    ASSERT_TRUE(res) << fast.last_error.message();
    EXPECT_EQ(res->body(), fmt::format("quick {}", body));
  }
  release.set_value();
  auto res = slow.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "handler slow");
}

// The I/O thread stays awake for a handler's reply only for a moment: a
// handler that takes long leaves it asleep, not spinning until the reply.
TEST(HttpServerTest, WaitingAwakeForAReplyEndsWithinItsBound) {
  constexpr auto kHandlerTime = 400ms;
  Router router;
  router.Handle("/slow", [&](Request&) {
    std::this_thread::sleep_for(kHandlerTime);
    return EmptyResponse(http::status::no_content);
  });
  HttpServerOptions options;
  options.io_threads = 1;
  HttpServer server(std::move(router), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  HttpTestClient client(server.Port());
  ASSERT_FALSE(client.Connect());
  auto cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  };
  const auto before = cpu();
  auto res = client.RoundTrip(http::verb::get, "/slow", "", 10s);
  ASSERT_TRUE(res) << client.last_error.message();
  EXPECT_EQ(res->result(), http::status::no_content);
  // Everything else in the process sleeps meanwhile; a wait that never
  // ended would cost the whole handler time.
  EXPECT_LT(cpu() - before, kHandlerTime / 4);
}

TEST(HttpServerTest, BusyPortFailsStartAndAFreePortWorksLater) {
  HttpServer first(makeRouter());
  ASSERT_TRUE(first.Start("127.0.0.1", 0));
  EXPECT_TRUE(first.IsRunning());
  EXPECT_EQ(first.ListenAddress(), fmt::format("127.0.0.1:{}", first.Port()));

  HttpServer second(makeRouter());
  auto st = second.Start("127.0.0.1", first.Port());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(fmt::format("listen tcp 127.0.0.1:{}: bind:", first.Port())));
  EXPECT_TRUE(st.error().SystemCode() == std::errc::address_in_use) << st.error().SystemCode().message();
  EXPECT_FALSE(second.IsRunning());

  ASSERT_TRUE(second.Start("127.0.0.1", 0));
  EXPECT_TRUE(second.IsRunning());
  EXPECT_FALSE(second.Start("127.0.0.1", 0)) << "a running server refuses a second start";
  HttpTestClient client(second.Port());
  ASSERT_FALSE(client.Connect());
  auto res = client.RoundTrip(http::verb::post, "/jsonrpc", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);

  EXPECT_FALSE(second.Start("not an address", 0));
}

TEST(HttpServerTest, StopWaitsForRequestsInProgressAndClosesIdleConnections) {
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router;
  router.Handle("/slow", [&](Request&) {
    entered.count_down();
    released.wait();
    return EmptyResponse(http::status::ok);
  });
  router.Handle("/fast", [](Request&) { return EmptyResponse(http::status::ok); });
  HttpServer server(std::move(router));
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  int port = server.Port();

  HttpTestClient idle(port);
  ASSERT_FALSE(idle.Connect());
  ASSERT_TRUE(idle.RoundTrip(http::verb::get, "/fast"));

  HttpTestClient busy(port);
  ASSERT_FALSE(busy.Connect());
  ASSERT_FALSE(busy.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();

  auto stopped = std::async(std::launch::async, [&] { return server.Stop(3s); });
  // Stop closes the listener first; from then on it waits for the handler,
  // which stays until it is released.
  EXPECT_TRUE(qorv::testing::WaitFor([&] { return !server.IsRunning(); }, 5s, 1ms));
  const bool waited = stopped.wait_for(0s) == std::future_status::timeout;
  release.set_value();
  EXPECT_TRUE(waited) << "Stop returned with a request in progress";
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(server.IsRunning());

  auto res = busy.Read();
  ASSERT_TRUE(res) << "the request in progress is answered";
  EXPECT_EQ(res->result(), http::status::ok);
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  HttpTestClient late(port);
  EXPECT_TRUE(late.Connect()) << "nothing listens after Stop";

  // Stopped, the same object serves again.
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  HttpTestClient again(server.Port());
  ASSERT_FALSE(again.Connect());
  EXPECT_TRUE(again.RoundTrip(http::verb::get, "/fast"));
}

TEST(HttpServerTest, StopPastItsLimitFailsAndLetsTheRequestFinish) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  Router router;
  router.Handle("/block", [&](Request&) {
    entered.count_down();
    released.wait();
    return EmptyResponse(http::status::ok);
  });
  HttpServer server(std::move(router));
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  HttpTestClient client(server.Port());
  ASSERT_FALSE(client.Connect());
  ASSERT_FALSE(client.SendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();

  auto st = server.Stop(200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");

  release.set_value();
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
  EXPECT_TRUE(server.Stop(2s)) << "a later Stop finds nothing in progress";
}

TEST(HttpServerTest, HandlerExceptionAnswers500AndServingGoesOn) {
  Router router;
  router.Handle("/boom", [](Request&) -> Response { throw std::runtime_error("kaputt"); });
  router.Handle("/ok", [](Request&) { return EmptyResponse(http::status::ok); });
  HttpServerOptions options;
  options.task_name = "Aria2 RPC 服务";
  HttpServer server(std::move(router), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  LogCapture logs;
  HttpTestClient client(server.Port());
  ASSERT_FALSE(client.Connect());
  // The panic report resolves a stack trace first, which can be slow.
  auto res = client.RoundTrip(http::verb::get, "/boom", "", 60s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::internal_server_error);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(logs.Contains("[Panic] kaputt"));

  HttpTestClient next(server.Port());
  ASSERT_FALSE(next.Connect());
  auto ok = next.RoundTrip(http::verb::get, "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->result(), http::status::ok);
}

TEST(HttpServerTest, CloseCancelsBlockedHandlers) {
  std::latch entered(1);
  Router router;
  router.Handle("/wait", [&](Request& req) {
    entered.count_down();
    req.context->WaitFor(30s);
    return EmptyResponse(http::status::ok);
  });
  auto server = std::make_unique<HttpServer>(std::move(router));
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  HttpTestClient client(server->Port());
  ASSERT_FALSE(client.Connect());
  ASSERT_FALSE(client.SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();
  auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(client.WaitClosed());
}

TEST(HttpServerTest, QueryValuesAreDecoded) {
  Request req;
  req.raw_query = "a=1&token=x%2By+z&token=second&bad=%zz&empty";
  EXPECT_EQ(req.QueryValue("token"), "x+y z");
  EXPECT_EQ(req.QueryValue("empty"), "");
  EXPECT_EQ(req.QueryValue("bad"), std::nullopt);
  EXPECT_EQ(req.QueryValue("missing"), std::nullopt);
  EXPECT_EQ(JoinHostPort("::1", 6800), "[::1]:6800");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 6800), "127.0.0.1:6800");
}

}  // namespace
}  // namespace qorv::remote
