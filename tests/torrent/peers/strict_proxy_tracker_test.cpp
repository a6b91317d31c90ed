// In strict SOCKS5 mode every HTTP announce goes through the proxy, with
// its credentials, and the proxy resolves the tracker's name: no tracker
// name is resolved here and nothing connects directly.

#include <gtest/gtest.h>

#include "support/local_servers.h"
#include "torrent/peers/tracker_client.h"
#include "torrent/peers/tracker_test_support.h"
#include "torrent/support/fixture_ca.h"
#include "torrent/support/fixture_tracker.h"

namespace qorv::torrent {
namespace {

using qorv::testing::FixtureTracker;
using qorv::testing::MicrosocksServer;
using testing::TestRequest;

// A namespace-scope initialiser, so the call is made once, ahead of the tests; the comma operator
// only supplies a value to store.
const bool kProxyCATrusted = (qorv::testing::TrustFixtureCA(), true);

// Keeps the recording resolver beside the network that uses it, so that a test can ask afterwards
// which names were looked up locally.
struct StrictNetwork {
  TrackerNetwork net;
  std::shared_ptr<testing::RecordingResolver> resolver = std::make_shared<testing::RecordingResolver>();
};

StrictNetwork strictNetwork(const MicrosocksServer& proxy, std::string user, std::string password) {
  StrictNetwork s;
  auto net = BuildTrackerNetwork(nullptr, SOCKS5ProxyConfig{proxy.ip(), proxy.port(), user, password});
  EXPECT_TRUE(net.has_value());
  s.net = *net;
  // Has to happen before a client is made from the network, or its lookups would not be recorded.
  s.net.resolver = s.resolver;
  return s;
}

TEST(StrictProxyTrackerTest, EveryHTTPAnnounceGoesThroughTheProxy) {
  MicrosocksServer proxy("qorv", "s3cret");
  ASSERT_TRUE(proxy.ok());
  for (bool tls : {false, true}) {
    FixtureTracker tracker({.tls = tls});
    auto strict = strictNetwork(proxy, "qorv", "s3cret");
    // "localhost" so that the name must be resolved by someone: the proxy.
    std::string url = std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(tracker.port()) + "/announce";
    auto client = NewTrackerClient(url, strict.net);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    // One client sends all three events, so its connections may be fewer than its announces.
    for (auto event : {AnnounceEvent::kStarted, AnnounceEvent::kNone, AnnounceEvent::kStopped}) {
      auto r = (*client)->Announce(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)),
                                   TestRequest(event));
      ASSERT_TRUE(r.has_value()) << url << ": " << r.error().Message();
    }
    EXPECT_EQ(tracker.Announces().size(), 3u);
    const std::string target = "localhost:" + std::to_string(tracker.port());
    int through_proxy = 0;
    // Adds 1 for each proxy connection whose target is this tracker; the comparison yields 0 or 1.
    for (const auto& t : proxy.ConnectedTargets()) through_proxy += t == target;
    EXPECT_GE(through_proxy, 1);
    // Comparing the two counts is what exposes a bypass: a direct connection would raise the
    // tracker's count and not the proxy's.
    EXPECT_EQ(through_proxy, tracker.Connections()) << "every connection the tracker saw came from the proxy";
    for (const auto& host : strict.resolver->Hosts()) EXPECT_NE(host, "localhost") << "no local name resolution";
  }
}

TEST(StrictProxyTrackerTest, NoDirectFallbackAndNoUDP) {
  MicrosocksServer proxy("qorv", "s3cret");
  ASSERT_TRUE(proxy.ok());
  FixtureTracker tracker;
  // The user is right and only the password is wrong, so the proxy is reachable but refuses the
  // login.
  auto strict = strictNetwork(proxy, "qorv", "wrong");
  auto client = NewTrackerClient(tracker.URL(), strict.net);
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->Announce(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)), TestRequest());
  EXPECT_FALSE(r.has_value()) << "a refused proxy login is a failure, never a direct connection";
  // Zero connections, not just a failed announce, shows that the tracker was not tried directly.
  EXPECT_EQ(tracker.Connections(), 0);

  // UDP is refused when the client is created, before any announce.
  auto udp = NewTrackerClient(tracker.UDPURL(), strict.net);
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().Message(), "严格 SOCKS5 代理模式下不能使用 UDP Tracker");

  // Bad settings already fail while the network is built, with the validation message.
  auto invalid = BuildTrackerNetwork(nullptr, SOCKS5ProxyConfig{"127.0.0.1", 0, "", ""});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(), "SOCKS5 代理端口必须在 1 到 65535 之间");

  // Addresses the HTTP client could not use as a proxy would make it go
  // direct: such a client is refused instead.
  for (std::string address : {"proxy?x", "user@proxy", "proxy#x"}) {
    // These addresses pass validation, so building the network succeeds and the refusal comes one
    // step later, from NewTrackerClient.
    auto net = BuildTrackerNetwork(nullptr, SOCKS5ProxyConfig{address, 1080, "", ""});
    ASSERT_TRUE(net.has_value()) << address;
    auto refused = NewTrackerClient(tracker.URL(), *net);
    ASSERT_FALSE(refused.has_value()) << address;
    // Only the prefix is fixed; the detail after it may differ between the addresses.
    EXPECT_TRUE(refused.error().Message().starts_with("创建 SOCKS5 dialer 失败: ")) << refused.error().Message();
  }
}

}  // namespace
}  // namespace qorv::torrent
