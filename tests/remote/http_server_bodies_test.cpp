// Request bodies from clients that do not play along: framings with no safe
// reading (Transfer-Encoding forms a proxy could read differently), bodies
// that announce more than they send, bodies dripped a byte at a time, and
// more unfinished bodies than the server holds at once.
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "remote/http_server.h"
#include "remote/test_clients.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;

// /echo answers the size of the body it got; every call is counted.
struct CountingRouter {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Router Build() const {
    Router router;
    router.Handle("/echo", [calls = calls](Request& req) {
      ++*calls;
      Response res{http::status::ok, 11};
      res.body() = std::to_string(req.Body().size());
      return res;
    });
    return router;
  }
};

std::string postHead(std::string_view headers) {
  return fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\n{}\r\n", headers);
}

// A second request hidden behind the first: if the first is read with the
// wrong framing, these bytes run as a request of their own.
constexpr std::string_view kSmuggled = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServerBodiesTest, TransferEncodingFormsWithoutOneReadingAreRefused) {
  CountingRouter counting;
  HttpServer server(counting.Build());
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;  // of a 200
  } cases[] = {
      {"chunked not last", postHead("Transfer-Encoding: chunked, identity\r\n") + chunked_body, 400, ""},
      {"an unknown coding beside a length", postHead("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n") + "hello",
       400, ""},
      {"chunked beside a length", postHead("Transfer-Encoding: chunked\r\nContent-Length: 16\r\n") + chunked_body,
       400, ""},
      {"chunked twice", postHead("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunked_body, 400, ""},
      {"identity alone", postHead("Transfer-Encoding: identity\r\n") + chunked_body, 400, ""},
      {"an empty coding list", postHead("Transfer-Encoding: ,\r\n") + chunked_body, 400, ""},
      {"HTTP/1.0 with a coding",
       "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 400, ""},
      {"a coding before chunked", postHead("Transfer-Encoding: gzip, chunked\r\n") + chunked_body, 501, ""},
      {"a coding with a parameter", postHead("Transfer-Encoding: foo;q=1, chunked\r\n") + chunked_body, 501, ""},
      // The forms that stay: any case, list whitespace, empty list elements.
      {"chunked", postHead("Transfer-Encoding: chunked\r\n") + chunked_body, 200, "5"},
      {"Chunked with list noise", postHead("Transfer-Encoding: , Chunked \r\n") + chunked_body, 200, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = *counting.calls;
    HttpTestClient client(server.Port());
    ASSERT_FALSE(client.Connect());
    ASSERT_FALSE(client.SendRaw(c.request + std::string(kSmuggled)));
    auto res = client.Read();
    ASSERT_TRUE(res) << client.last_error.message();
    EXPECT_EQ(res->result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body(), c.body);
      auto next = client.Read();  // the pipelined GET, read as a request of its own
      ASSERT_TRUE(next);
      EXPECT_EQ(next->result_int(), 200u);
      EXPECT_EQ(*counting.calls, before + 2);
      continue;
    }
    EXPECT_FALSE(res->keep_alive());
    // Nothing after the refused header runs: no handler call, no second reply.
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(*counting.calls, before);
  }
}

// A body takes from the budget only what it has brought: clients that
// announce large bodies, or begin chunked ones, hold next to nothing.
TEST(HttpServerBodiesTest, AnnouncedBodiesHoldNoBudget) {
  CountingRouter counting;
  // Room for the 32 MiB announcement and the 2 MiB one, were they taken
  // as announced: every other body would then be refused.
  HttpServerOptions options;
  options.limits.max_body_memory = 34ull << 20;
  HttpServer server(counting.Build(), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  struct Holder {
    const char* name;
    std::string first;
  } holders[] = {
      {"a 32 MiB length and one byte", postHead("Content-Length: 33554432\r\n") + "b"},
      {"a chunked upload's first byte", postHead("Transfer-Encoding: chunked\r\n") + "400\r\nb"},
      {"another chunked upload", postHead("Transfer-Encoding: chunked\r\n") + "10000\r\nbb"},
      {"a length over the whole budget", postHead("Content-Length: 2097152\r\n") + "bbbb"},
  };
  std::vector<std::unique_ptr<HttpTestClient>> held;
  for (const auto& h : holders) {
    held.push_back(std::make_unique<HttpTestClient>(server.Port()));
    ASSERT_FALSE(held.back()->Connect()) << h.name;
    ASSERT_FALSE(held.back()->SendRaw(h.first)) << h.name;
  }
  // Bodies that need most of the budget still get through while they wait.
  for (std::size_t bytes : {std::size_t(900) << 10, std::size_t(300) << 10, std::size_t(70) << 10}) {
    HttpTestClient client(server.Port());
    ASSERT_FALSE(client.Connect());
    ASSERT_FALSE(client.SendRaw(fmt::format("{}{}", postHead(fmt::format("Content-Length: {}\r\n", bytes)),
                                            std::string(bytes, 'b'))));
    auto res = client.Read();
    ASSERT_TRUE(res) << bytes << ": " << client.last_error.message();
    EXPECT_EQ(res->result_int(), 200u) << bytes;
    EXPECT_EQ(res->body(), std::to_string(bytes));
  }
  EXPECT_EQ(*counting.calls, 3);
}

// However its reads are spaced, a body that falls behind the minimum rate
// past its grace ends with 408.
TEST(HttpServerBodiesTest, ADrippedBodyEndsAtTheMinimumRate) {
  HttpServerOptions options;
  options.limits.body_progress_timeout = 300ms;  // the grace, and the wait for each read
  HttpServer server(CountingRouter().Build(), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"chunked", postHead("Transfer-Encoding: chunked\r\n") + "100000\r\n"},
      {"a known length", postHead("Content-Length: 1000000\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(server.Port());
    ASSERT_FALSE(client.Connect());
    ASSERT_FALSE(client.SendRaw(c.head));
    // A byte every 50 ms: each read is well inside its wait, the average
    // far below the minimum rate. The drip stops once the server cuts it.
    bool cut = false;
    for (int i = 0; i < 400 && !cut; ++i) {
      std::this_thread::sleep_for(50ms);
      cut = bool(client.SendRaw("b", 1s));
      if (!cut && client.socket().available() > 0) cut = true;
    }
    ASSERT_TRUE(cut) << "the drip went on for 20 s";
    auto res = client.Read();
    if (res) {
      EXPECT_EQ(res->result_int(), 408u);
    }
    EXPECT_TRUE(client.WaitClosed());
  }
}

// More clients dripping bodies than the server has connections: normal
// calls are still answered while the attack runs, and the bodies past the
// cap are ended, furthest behind first.
TEST(HttpServerBodiesTest, BodySlowlorisLeavesRoomForNewClients) {
  CountingRouter counting;
  HttpServerOptions options;
  options.limits.max_connections = 32;
  options.limits.max_unfinished_bodies = 8;
  HttpServer server(counting.Build(), options);
  ASSERT_TRUE(server.Start("127.0.0.1", 0));

  constexpr int kAttackers = 48;
  std::vector<std::unique_ptr<HttpTestClient>> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(std::make_unique<HttpTestClient>(server.Port()));
    ASSERT_FALSE(attackers.back()->Connect());
    // The header and the first byte of 60,000; the rest never comes (the
    // default deadlines would hold them for ten seconds and more).
    (void)attackers.back()->SendRaw(postHead("Content-Length: 60000\r\n") + "b");
  }
  // Normal calls, a body in the same segment and one sent after its header.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    HttpTestClient client(server.Port());
    ASSERT_FALSE(client.Connect());
    ASSERT_FALSE(client.SendRaw(postHead("Content-Length: 5\r\n") + "hello"));
    auto res = client.Read(10s);
    ASSERT_TRUE(res) << client.last_error.message();
    EXPECT_EQ(res->body(), "5");

    HttpTestClient split(server.Port());
    ASSERT_FALSE(split.Connect());
    ASSERT_FALSE(split.SendRaw(postHead("Content-Length: 5\r\n")));
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(split.SendRaw("hello"));
    auto split_res = split.Read(10s);
    ASSERT_TRUE(split_res) << split.last_error.message();
    EXPECT_EQ(split_res->body(), "5");
  }
  // No more than the cap stayed in the middle of a body: the others were
  // answered 408 or closed.
  int ended = 0;
  for (auto& a : attackers) ended += a->WaitClosed(100ms) ? 1 : 0;
  EXPECT_GE(ended, kAttackers - 8);
}

}  // namespace
}  // namespace qorv::remote
