/*
 * Checks how tracker requests are limited by the address they reach: first the two pure functions
 * that sort addresses and loopback paths, then the guard itself inside a client. For the chain
 * tests a scripted transport sits below a pool client, the guard wraps that pool, and an outer
 * client sends through the guard. Each hop's scripted remote address reaches the guard through the
 * request's connection trace, and the transport logs a request only if the trace left it
 * uncancelled. The log therefore separates hops refused before sending from hops that were
 * answered.
 */
#include "torrent/peers/detail/tracker_hop_guard.h"

#include <gtest/gtest.h>

#include <map>

namespace qorv::torrent::detail {
namespace {

using boost::asio::ip::make_address;

TEST(TrackerHopGuardTest, AddressScopes) {
  struct Case {
    const char* ip;
    AddressScope scope;
  } cases[] = {
      {"127.0.0.1", AddressScope::kLoopback},   {"127.255.0.9", AddressScope::kLoopback},
      {"::1", AddressScope::kLoopback},         {"::ffff:127.0.0.1", AddressScope::kLoopback},
      {"10.1.2.3", AddressScope::kPrivate},     {"172.16.0.1", AddressScope::kPrivate},
      {"172.31.255.255", AddressScope::kPrivate}, {"192.168.1.1", AddressScope::kPrivate},
      {"169.254.169.254", AddressScope::kPrivate}, {"100.64.0.1", AddressScope::kPrivate},
      {"0.0.0.0", AddressScope::kPrivate},      {"224.0.0.1", AddressScope::kPrivate},
      {"255.255.255.255", AddressScope::kPrivate}, {"::", AddressScope::kPrivate},
      {"fe80::1", AddressScope::kPrivate},      {"fd00::1", AddressScope::kPrivate},
      {"::ffff:192.168.0.1", AddressScope::kPrivate}, {"8.8.8.8", AddressScope::kGlobal},
      {"172.32.0.1", AddressScope::kGlobal},    {"100.128.0.1", AddressScope::kGlobal},
      {"2001:4860::8888", AddressScope::kGlobal},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyTrackerAddress(make_address(c.ip)), c.scope) << c.ip;
}

// The rule is a case-sensitive prefix, not a whole path segment, so "/announce.php" passes and
// "/Announce" does not. The prefix alone is not enough: dot-dot segments are refused with either
// kind of slash, since "/announce/../admin" would resolve to "/admin".
TEST(TrackerHopGuardTest, LoopbackAnnouncePaths) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/announce", true},        {"/announce.php", true},       {"/announce/abc", true},
      {"/", false},               {"", false},                   {"/scrape", false},
      {"/Announce", false},       {"/announce/../admin", false}, {"/announce\\..\\admin", false},
      {"/x/announce", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAnnouncePath(c.path), c.ok) << c.path;
}

class EmptyBody final : public network::BodyReader {
 public:
  // Reports the end on the first read, so a client that drains the body before following a
  // redirect never waits.
  network::ReadResult Read(std::span<char>) override { return {0, network::ErrEOF}; }
  Status Close() override { return Ok(); }
};

// Answers each URL (host + path) as scripted and reports the scripted
// address of its connection, as the real transport would: the guard's
// trace runs before any byte is sent, and a cancelled request fails.
class ScriptedTransport final : public network::RoundTripper {
 public:
  struct Hop {
    std::string remote;  // "ip:port" the connection reached
    int status = 200;
    std::string location;
  };
  std::map<std::string, Hop> hops;
  std::vector<std::string> sent;  // requests that got past the guard's trace

  Result<network::Response> RoundTrip(const network::Request& req) override {
    const Hop& h = hops.at(req.Url.Host + req.Url.Path);
    // The guard learns the reached address only in this callback and may cancel the request from
    // within it, so the callback has to run before the context is checked.
    if (req.Trace && req.Trace->GotConn) req.Trace->GotConn(network::GotConnInfo{h.remote, false});
    if (req.Context()->Done()) return Fail(Error::New("canceled"));
    // Logged only after the cancellation check; a hop refused by its connection's address is
    // looked up in the script but never counted as sent.
    sent.push_back(req.Url.Host + req.Url.Path);
    network::Response r;
    r.StatusCode = h.status;
    r.Status = std::to_string(h.status);
    if (!h.location.empty()) r.Headers.Set("Location", h.location);
    r.Body = std::make_unique<EmptyBody>();
    r.Req = req;
    return r;
  }
};

// With only an address given, the hop answers 200 without a Location header, which ends a chain.
ScriptedTransport::Hop hop(std::string remote, int status = 200, std::string location = {}) {
  return ScriptedTransport::Hop{std::move(remote), status, std::move(location)};
}

// One redirect chain and its expected end. The error is matched as a substring, and the count
// tells at which hop the refusal came.
struct ChainCase {
  std::string name;
  bool via_proxy;
  std::string url;
  std::map<std::string, ScriptedTransport::Hop> hops;
  std::string error;  // empty: the chain ends in a 200
  size_t sent;        // requests the transport carried
};

TEST(TrackerHopGuardTest, RedirectChains) {
  const ChainCase cases[] = {
      {"global tracker", false, "http://t.example/announce", {{"t.example/announce", hop("203.0.113.5:80")}}, "", 1},
      {"name reaching loopback with /announce", false, "http://t.example/announce",
       {{"t.example/announce", hop("127.0.0.1:80")}}, "", 1},
      {"name reaching loopback elsewhere", false, "http://t.example/admin", {{"t.example/admin", hop("127.0.0.1:80")}},
       "回环地址上的 Tracker 路径必须以 /announce 开头", 0},
      {"loopback literal elsewhere", false, "http://127.0.0.1:9/status", {}, "回环地址上的 Tracker 路径必须以 /announce 开头", 0},
      {"loopback literal with /announce", false, "http://127.0.0.1:9/announce",
       {{"127.0.0.1:9/announce", hop("127.0.0.1:9")}}, "", 1},
      {"global to private literal", false, "http://t.example/a",
       {{"t.example/a", hop("203.0.113.5:80", 302, "http://10.0.0.5/announce")}},
       "Tracker 重定向不能从公网地址转到本机或内网地址", 1},
      {"global to a name reaching a private address", false, "http://t.example/a",
       {{"t.example/a", hop("203.0.113.5:80", 302, "http://in.example/announce")},
        {"in.example/announce", hop("192.168.1.2:80")}},
       "Tracker 重定向不能从公网地址转到本机或内网地址", 1},
      {"global to loopback even with /announce", false, "http://t.example/a",
       {{"t.example/a", hop("203.0.113.5:80", 302, "http://127.0.0.1/announce")}},
       "Tracker 重定向不能从公网地址转到本机或内网地址", 1},
      {"private to loopback /announce", false, "http://lan.example/a",
       {{"lan.example/a", hop("10.0.0.2:80", 302, "http://127.0.0.1/announce")},
        {"127.0.0.1/announce", hop("127.0.0.1:80")}},
       "", 2},
      {"global to global https", false, "http://t.example/a",
       {{"t.example/a", hop("203.0.113.5:80", 301, "https://cdn.example/announce")},
        {"cdn.example/announce", hop("198.51.100.7:443")}},
       "", 2},
      {"redirect to ftp", false, "http://t.example/a", {{"t.example/a", hop("203.0.113.5:80", 302, "ftp://t.example/x")}},
       "unsupported protocol scheme \"ftp\"", 1},
      {"proxy: localhost is loopback", true, "http://localhost:8080/x", {}, "回环地址上的 Tracker 路径必须以 /announce 开头",
       0},
      {"proxy: names count as global", true, "http://t.example/a",
       {{"t.example/a", hop("127.0.0.1:1080", 302, "http://192.168.0.1/announce")}},
       "Tracker 重定向不能从公网地址转到本机或内网地址", 1},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->hops = c.hops;
    auto pool = std::make_shared<network::Client>(transport);
    network::Client client(std::make_shared<TrackerHopGuard>(pool, c.via_proxy));
    auto req = network::NewRequest(Context::Background(), "GET", c.url);
    ASSERT_TRUE(req.has_value()) << c.name;
    auto resp = client.Do(std::move(*req));
    if (c.error.empty()) {
      ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Message();
      EXPECT_EQ(resp->StatusCode, 200) << c.name;
    } else {
      ASSERT_FALSE(resp.has_value()) << c.name;
      // For a hop cancelled in the trace the transport itself only says "canceled"; finding the
      // guard's own text here proves that the reason reaches the caller.
      EXPECT_NE(resp.error().Message().find(c.error), std::string::npos) << c.name << ": " << resp.error().Message();
    }
    EXPECT_EQ(transport->sent.size(), c.sent) << c.name;
  }
}

// Pins the limit from both sides. With 10 redirects, "/0" to "/9" answer 302 and "/10" answers
// 200, so eleven requests succeed; with 11 the final 200 is one redirect too far.
TEST(TrackerHopGuardTest, AtMostTenRedirects) {
  for (int redirects : {10, 11}) {
    auto transport = std::make_shared<ScriptedTransport>();
    for (int i = 0; i < redirects; ++i)
      transport->hops["t.example/" + std::to_string(i)] = hop("203.0.113.5:80", 302, "/" + std::to_string(i + 1));
    transport->hops["t.example/" + std::to_string(redirects)] = hop("203.0.113.5:80");
    network::Client client(std::make_shared<TrackerHopGuard>(std::make_shared<network::Client>(transport), false));
    auto resp = client.Do(*network::NewRequest(Context::Background(), "GET", "http://t.example/0"));
    EXPECT_EQ(resp.has_value(), redirects == 10) << redirects;
  }
}

}  // namespace
}  // namespace qorv::torrent::detail
