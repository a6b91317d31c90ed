// The server kit under clients that do not play along: oversized headers,
// stalled or trickling clients, more connections than the cap, bodies past
// the memory budget, half-closed and vanishing clients.
#include "remote/http_server.h"

#include <future>
#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/test_clients.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;

// Fast deadlines, so that each stalled client is cut within a test's time.
HttpLimits quickLimits() {
  HttpLimits limits;
  limits.header_timeout = 300ms;
  limits.body_progress_timeout = 300ms;
  limits.idle_timeout = 300ms;
  limits.write_timeout = 300ms;
  return limits;
}

Router echoRouter() {
  Router router;
  router.Handle("/echo", [](Request& req) {
    Response res{http::status::ok, 11};
    res.body() = std::to_string(req.Body().size());
    return res;
  });
  return router;
}

std::string get(std::string_view extra_headers = {}) {
  return fmt::format("GET /echo HTTP/1.1\r\nHost: x\r\n{}\r\n", extra_headers);
}

std::string post(std::size_t declared, std::size_t sent) {
  return fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", declared,
                     std::string(sent, 'b'));
}

TEST(HttpServerLimitsTest, OversizedHeadersAreAnswered431Or414) {
  HttpServer server(echoRouter());
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  std::string many_lines;
  while (many_lines.size() < 70 * 1024) many_lines += "X-Filler: " + std::string(100, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"a 66,000-byte header line", get("Cookie: " + std::string(66000, 'c') + "\r\n"), 431},
      {"a line just over the limit", get("X-Long: " + std::string(16 * 1024, 'l') + "\r\n"), 431},
      {"a header block over the limit", get(many_lines), 431},
      {"a request line over the limit", "GET /echo?" + std::string(20000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"a line at the limit", get("X-Long: " + std::string(16 * 1024 - 10, 'l') + "\r\n"), 200},
      {"a malformed line", get("no colon here\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(server.Port());
    ASSERT_FALSE(client.Connect());
    ASSERT_FALSE(client.SendRaw(c.request));
    auto res = client.Read();
    ASSERT_TRUE(res) << client.last_error.message();
    EXPECT_EQ(res->result_int(), c.status);
    if (c.status != 200) {
      EXPECT_FALSE(res->keep_alive());
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

TEST(HttpServerLimitsTest, StalledClientsAreCutByTheirDeadline) {
  HttpServerOptions options;
  options.limits = quickLimits();
  HttpServer server(echoRouter(), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  struct Case {
    const char* name;
    std::string first;   // sent, then the client stalls
    int replies_first;   // replies the first bytes earn
    unsigned status;     // of the reply to the stall; 0: closed without one
  } cases[] = {
      {"a new connection that sends nothing", "", 0, 0},
      {"a slowloris header", "POST /echo HTTP/1.1\r\nHost: x\r\nX-A: ", 0, 408},
      {"a body shorter than its length", post(1000, 10), 0, 408},
      {"an idle keep-alive connection", get(), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(server.Port());
    ASSERT_FALSE(client.Connect());
    if (!c.first.empty()) {
      ASSERT_FALSE(client.SendRaw(c.first));
    }
    for (int i = 0; i < c.replies_first; ++i) {
      auto res = client.Read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), 200u);
    }
    if (c.status != 0) {
      auto res = client.Read();
      ASSERT_TRUE(res) << client.last_error.message();
      EXPECT_EQ(res->result_int(), c.status);
    }
    EXPECT_TRUE(client.WaitClosed());
  }

  // A slowloris that keeps sending a byte at a time is cut all the same:
  // the header deadline runs from its first byte.
  HttpTestClient trickle(server.Port());
  ASSERT_FALSE(trickle.Connect());
  ASSERT_FALSE(trickle.SendRaw("G"));
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    std::this_thread::sleep_for(20ms);
    cut = bool(trickle.SendRaw("X", 1s));
  }
  EXPECT_TRUE(cut || trickle.WaitClosed(2s));
}

// Each step is held to its own deadline, whatever the step before it
// waited for: an idle connection outlives the shorter header deadline of
// the request it just finished, and a header begun on a connection with a
// long idle deadline is cut by the short header one.
TEST(HttpServerLimitsTest, EachStepIsHeldToItsOwnDeadline) {
  HttpServerOptions options;
  options.limits = quickLimits();
  options.limits.header_timeout = 150ms;
  options.limits.idle_timeout = 3s;
  HttpServer server(echoRouter(), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  HttpTestClient client(server.Port());
  ASSERT_FALSE(client.Connect());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(client.SendRaw(get()));
    auto res = client.Read();
    ASSERT_TRUE(res) << client.last_error.message();
    EXPECT_EQ(res->result_int(), 200u);
    // Idle well past the header deadline. What is shown is that nothing
    // happens meanwhile, and no event marks a nothing: only a pause can.
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_FALSE(client.SendRaw("GET /echo HTTP/1.1\r\nHost: x\r\n"));
  auto res = client.Read(2s);  // before the idle deadline could end it
  ASSERT_TRUE(res) << client.last_error.message();
  EXPECT_EQ(res->result_int(), 408u);
  EXPECT_TRUE(client.WaitClosed());

  // The idle deadline still ends a connection that stays quiet.
  HttpTestClient quiet(server.Port());
  ASSERT_FALSE(quiet.Connect());
  ASSERT_FALSE(quiet.SendRaw(get()));
  ASSERT_TRUE(quiet.Read());
  EXPECT_TRUE(quiet.WaitClosed(10s));
}

TEST(HttpServerLimitsTest, StopDoesNotWaitForAHeaderThatNeverEnds) {
  HttpServer server(echoRouter());  // the default ten-second header deadline
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  HttpTestClient slowloris(server.Port());
  ASSERT_FALSE(slowloris.Connect());
  ASSERT_FALSE(slowloris.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(server.Stop(3s));
  EXPECT_TRUE(slowloris.WaitClosed());
}

TEST(HttpServerLimitsTest, AReplyTheClientDoesNotTakeEndsAtTheWriteDeadline) {
  std::promise<std::string> failed;
  Router router;
  router.Handle("/big", [&](Request& req) {
    req.on_reply_failed = [&](const Error& e) { failed.set_value(e.Message()); };
    Response res{http::status::ok, 11};
    res.body().assign(32u << 20, 'z');
    return res;
  });
  HttpServerOptions options;
  options.limits = quickLimits();
  HttpServer server(std::move(router), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  HttpTestClient client(server.Port());
  ASSERT_FALSE(client.Connect());
  ASSERT_FALSE(client.SendRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));  // and never read
  auto future = failed.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "write: i/o timeout");
}

TEST(HttpServerLimitsTest, TheConnectionCapClosesTheOldestIdleConnectionFirst) {
  std::latch release(1);
  std::atomic<int> blocked = 0;
  Router router = echoRouter();
  router.Handle("/block", [&](Request&) {
    ++blocked;
    release.wait();
    return EmptyResponse(http::status::ok);
  });
  HttpServerOptions options;
  options.limits.max_connections = 3;
  options.io_threads = 1;  // the order of the reads below rests on it
  HttpServer server(std::move(router), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  const int port = server.Port();
  auto block = [&](HttpTestClient& c, int want) {
    ASSERT_FALSE(c.SendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 500 && blocked < want; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(blocked, want);
  };

  // One connection sending its header, then two idle ones. The eviction
  // order rests on the server having taken in each connection, and read the
  // partial header, before the next one arrives: each first gets a reply,
  // which the server sends only once it has the connection, and the one
  // I/O thread reads the partial header (already there) before it gets
  // to the idle ones' requests.
  HttpTestClient header(port), idle1(port), idle2(port);
  auto answered = [](HttpTestClient& c) {
    ASSERT_FALSE(c.Connect());
    auto res = c.RoundTrip(http::verb::get, "/echo");
    ASSERT_TRUE(res) << c.last_error.message();
    EXPECT_EQ(res->result_int(), 200u);
  };
  answered(header);
  ASSERT_FALSE(header.SendRaw("GET /echo HTTP/1.1\r\n"));
  answered(idle1);
  answered(idle2);
  // Each newcomer pushes out the oldest idle connection; once none is
  // idle, the one sending its header.
  HttpTestClient late1(port), late2(port), late3(port);
  ASSERT_FALSE(late1.Connect());
  EXPECT_TRUE(idle1.WaitClosed());
  block(late1, 1);
  ASSERT_FALSE(late2.Connect());
  EXPECT_TRUE(idle2.WaitClosed());
  block(late2, 2);
  ASSERT_FALSE(late3.Connect());
  EXPECT_TRUE(header.WaitClosed());
  block(late3, 3);

  // With every connection inside a handler, a newcomer is closed at once.
  HttpTestClient refused(port);
  ASSERT_FALSE(refused.Connect());
  EXPECT_TRUE(refused.WaitClosed());
  release.count_down();
  for (auto* c : {&late1, &late2, &late3}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200u);
  }
}

TEST(HttpServerLimitsTest, AHalfClosedClientGetsItsReply) {
  std::promise<bool> saw_cancel;
  Router router;
  router.Handle("/wait", [&](Request& req) {
    saw_cancel.set_value(req.context->WaitFor(5s));
    Response res{http::status::ok, 11};
    res.body() = "answered";
    return res;
  });
  HttpServer server(std::move(router));
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  HttpTestClient client(server.Port());
  ASSERT_FALSE(client.Connect());
  ASSERT_FALSE(client.SendRaw("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  auto res = client.Read();
  ASSERT_TRUE(res) << client.last_error.message();
  EXPECT_EQ(res->body(), "answered");
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(saw_cancel.get_future().get()) << "the shut sending side ends the request's context";
  EXPECT_TRUE(client.WaitClosed());
}

TEST(HttpServerLimitsTest, BodiesPastTheMemoryBudgetAre503) {
  HttpServerOptions options;
  options.limits.max_body_memory = 1 << 20;
  HttpServer server(echoRouter(), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  // One body that holds most of the budget while it arrives: it holds what
  // it has sent, so it sends most of itself first.
  HttpTestClient holder(server.Port());
  ASSERT_FALSE(holder.Connect());
  ASSERT_FALSE(holder.SendRaw(post(800 << 10, (800 << 10) - 1000)));
  // The cases below assume the server has taken in what the holder sent.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (server.BodyBytesHeld() < (800u << 10) - 1000 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server.BodyBytesHeld(), (800u << 10) - 1000);
  struct Case {
    std::size_t bytes;
    unsigned status;
  } cases[] = {{300 << 10, 503}, {10 << 10, 200}, {100 << 10, 200}};
  for (const auto& c : cases) {
    HttpTestClient client(server.Port());
    ASSERT_FALSE(client.Connect());
    ASSERT_FALSE(client.SendRaw(post(c.bytes, c.bytes)));
    auto res = client.Read();
    ASSERT_TRUE(res) << c.bytes;
    EXPECT_EQ(res->result_int(), c.status) << c.bytes;
    if (c.status == 503) {
      EXPECT_EQ((*res)[http::field::retry_after], "1");
    }
  }
  ASSERT_FALSE(holder.SendRaw(std::string(1000, 'b')));
  auto done = holder.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body(), std::to_string(800 << 10));
  // Given back once answered.
  HttpTestClient again(server.Port());
  ASSERT_FALSE(again.Connect());
  ASSERT_FALSE(again.SendRaw(post(300 << 10, 300 << 10)));
  auto res = again.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
}

}  // namespace
}  // namespace qorv::remote
