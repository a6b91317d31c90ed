/*
 * Drives the web-seed exchange through a scripted transport and checks which hops may be reached.
 * Two rules are covered: a local or private address may not receive a query string, and a public
 * address may not redirect inward. A literal address can be judged from the URL, but a name has to
 * be judged by the address its connection reached. The transport therefore reports the connection
 * first and records a request as sent only if it was not cancelled by then. The table compares
 * that count along with the result.
 */
#include "torrent/peers/web_seed_guard.h"

#include <gtest/gtest.h>

#include <map>

#include "web_seed_test_support.h"

namespace qorv::torrent {
namespace {

// Answers each host as scripted and reports the address its connection
// reached before anything is sent, as the real transport does.
class HopTransport final : public network::RoundTripper {
 public:
  // One scripted answer. A case that gives just the remote address gets a plain 206, and an empty
  // location sends no Location header.
  struct Hop {
    std::string remote;
    int status = 206;
    std::string location{};
  };
  std::map<std::string, Hop> hops;
  std::vector<std::string> sent;

  Result<network::Response> RoundTrip(const network::Request& req) override {
    // A host without a script makes at() throw, so a hop that should have been stopped earlier
    // cannot pass unnoticed. The loopback literal with a query has no scripts at all for this
    // reason.
    const Hop& h = hops.at(req.Url.Host);
    // The callback may cancel the request's context once it learns the address. The check after it
    // has to come before the request is recorded, or a refused hop would count as sent.
    if (req.Trace && req.Trace->GotConn) req.Trace->GotConn(network::GotConnInfo{h.remote, false});
    if (req.Context()->Done()) return Fail(Error::New("canceled"));
    sent.push_back(req.Url.Host + req.Url.RequestURI());
    network::Response r;
    r.StatusCode = h.status;
    if (!h.location.empty()) r.Headers.Set("Location", h.location);
    r.Body = std::make_unique<testing::StringBody>("", nullptr);
    r.Req = req;
    return r;
  }
};

TEST(WebSeedGuardTest, LocalQueriesAndRedirectsInward) {
  using Hop = HopTransport::Hop;
  // The sent count tells where an exchange was stopped. For m.example redirecting to lan.example
  // it is 1: the first request went out, and the second was dropped when its connection turned out
  // to reach 10.1.1.1. Loopback to loopback gives 2, since that redirect does not go from public
  // to local.
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, Hop> hops;
    std::string error;  // empty: the exchange ends in a 206
    size_t sent;
  } cases[] = {
      {"loopback without query", "http://127.0.0.1:9/d/f", {{"127.0.0.1:9", {"127.0.0.1:9"}}}, "", 1},
      {"loopback literal with query", "http://127.0.0.1:9/f?id=1", {}, "本机或内网的 WebSeed 地址不能带查询参数", 0},
      {"name reaching a private address with query", "http://m.example/f?id=1", {{"m.example", {"192.168.0.4:80"}}},
       "本机或内网的 WebSeed 地址不能带查询参数", 0},
      {"global with query", "http://m.example/f?id=1", {{"m.example", {"203.0.113.9:80"}}}, "", 1},
      {"global redirecting to loopback", "http://m.example/f",
       {{"m.example", {"203.0.113.9:80", 302, "http://127.0.0.1:8080/f"}}},
       "WebSeed 重定向不能从公网地址转到本机或内网地址", 1},
      {"global redirecting to a name inside", "http://m.example/f",
       {{"m.example", {"203.0.113.9:80", 307, "http://lan.example/f"}}, {"lan.example", {"10.1.1.1:80"}}},
       "WebSeed 重定向不能从公网地址转到本机或内网地址", 1},
      {"global redirecting to global", "http://m.example/f",
       {{"m.example", {"203.0.113.9:80", 302, "http://cdn.example/f"}}, {"cdn.example", {"198.51.100.1:80"}}}, "", 2},
      {"loopback redirecting to loopback", "http://127.0.0.1:9/f",
       {{"127.0.0.1:9", {"127.0.0.1:9", 302, "http://127.0.0.2:9/g"}}, {"127.0.0.2:9", {"127.0.0.2:9"}}}, "", 2},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<HopTransport>();
    t->hops = c.hops;
    auto req = network::NewRequest(Context::Background(), "GET", c.url);
    ASSERT_TRUE(req) << c.name;
    auto r = DoWebSeedExchange(t, *req);
    // Compared before the result is looked at, so it holds for refused exchanges as well as for
    // finished ones.
    EXPECT_EQ(t->sent.size(), c.sent) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->StatusCode, 206) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Searched for as a part, because the message may have other text around it.
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace qorv::torrent
