/*
 * Table tests for the SOCKS5 settings and for the tracker URLs that may be used with such a proxy.
 * Each row holds an input beside its expected result and runs through a single function.
 * Validation is tested directly, and NewSOCKS5Proxy is then shown to refuse a bad port with the
 * same message. The tier filter applies the URL rule to whole tracker lists, so the two URL tests
 * have to stay in step.
 */
#include "torrent/peers/socks5_policy.h"

#include <gtest/gtest.h>

#include "torrent/core/trackers.h"

namespace qorv::torrent {
namespace {

// Leaving out user and password gives two empty strings, a pair that validation accepts.
SOCKS5ProxyConfig proxy(std::string address, int port, std::string user = {}, std::string password = {}) {
  return SOCKS5ProxyConfig{std::move(address), port, std::move(user), std::move(password)};
}

TEST(SOCKS5PolicyTest, ValidationRefusesBadSettingsInOrder) {
  // The longest accepted length and one byte more. Each of the two fields is tried over the limit
  // on its own.
  const std::string max(255, 'u'), over(256, 'u');
  struct Case {
    std::optional<SOCKS5ProxyConfig> cfg;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::nullopt, "SOCKS5 代理配置不能为空"},
      {proxy("  ", 1080), "SOCKS5 代理地址无效"},
      {proxy("a/b", 1080), "SOCKS5 代理地址无效"},
      {proxy("a\\b", 1080), "SOCKS5 代理地址无效"},
      {proxy(std::string("a\0b", 3), 1080), "SOCKS5 代理地址无效"},
      {proxy("a/b", 0), "SOCKS5 代理地址无效"},  // the address is checked before the port
      {proxy("127.0.0.1", 0), "SOCKS5 代理端口必须在 1 到 65535 之间"},
      {proxy("127.0.0.1", 65536), "SOCKS5 代理端口必须在 1 到 65535 之间"},
      {proxy("127.0.0.1", 1), ""},
      {proxy("127.0.0.1", 65535), ""},
      {proxy("127.0.0.1", 1080, "user", ""), "SOCKS5 用户名和密码必须同时填写或同时留空"},
      {proxy("127.0.0.1", 1080, "", "secret"), "SOCKS5 用户名和密码必须同时填写或同时留空"},
      {proxy("127.0.0.1", 1080, max, max), ""},
      {proxy("127.0.0.1", 1080, over, "p"), "SOCKS5 用户名和密码不能超过 255 字节"},
      {proxy("127.0.0.1", 1080, "u", over), "SOCKS5 用户名和密码不能超过 255 字节"},
      {proxy(" proxy.lan ", 1080, " u ", " p "), ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateSOCKS5ProxyConfig(c.cfg);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read from an
      // accepted result.
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      // Must be an ASSERT: the next line reads error(), which exists only on a refusal.
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(SOCKS5PolicyTest, EndpointIsCanonical) {
  struct Case {
    std::string address, endpoint;
  } cases[] = {
      {"::1", "[::1]:1080"},
      {"[::1]", "[::1]:1080"},
      {"127.0.0.1", "127.0.0.1:1080"},
      {" 127.0.0.1 ", "127.0.0.1:1080"},
      {"::ffff:10.0.0.1", "10.0.0.1:1080"},
      {"2001:DB8:0:0::1", "[2001:db8::1]:1080"},
      {"Proxy.Example", "Proxy.Example:1080"},  // a host name is used as written
  };
  // IPv6 ends up in exactly one pair of brackets whether or not it came with them, and an
  // IPv4-mapped address turns into plain IPv4.
  for (const auto& c : cases) {
    auto p = NewSOCKS5Proxy(proxy(c.address, 1080));
    ASSERT_TRUE(p.has_value()) << c.address;
    EXPECT_EQ(p->Endpoint(), c.endpoint);
  }
  // Spaces are trimmed from the address but belong to the credentials: " u " stays three
  // characters long.
  auto with_auth = NewSOCKS5Proxy(proxy("127.0.0.1", 1080, " u ", " p "));
  ASSERT_TRUE(with_auth.has_value());
  EXPECT_TRUE(with_auth->HasAuth());
  EXPECT_EQ(with_auth->username, " u ") << "credentials are used as given";
  EXPECT_EQ(NewSOCKS5Proxy(proxy("127.0.0.1", 0)).error().Message(), "SOCKS5 代理端口必须在 1 到 65535 之间");
}

TEST(SOCKS5PolicyTest, OnlyHTTPAndHTTPSURLsWithAHostAreProxySafe) {
  struct Case {
    std::string url;
    bool safe;
  } cases[] = {
      {"http://tracker.example/announce", true},
      {"HTTPS://tracker.example:443/announce?passkey=x", true},
      {"  http://tracker.example/announce  ", true},
      {"udp://tracker.example:80/announce", false},
      {"ws://tracker.example/", false},
      {"wss://tracker.example/", false},
      {"http:///announce", false},
      {"http:announce", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProxySafeHTTPURL(c.url), c.safe) << c.url;
}

// Kept URLs come back unchanged, leading space included. The second tier held only a UDP URL, so
// it vanishes instead of staying behind empty.
TEST(SOCKS5PolicyTest, TierFilterKeepsProxySafeURLsAndDropsEmptyTiers) {
  std::vector<std::vector<std::string>> tiers = {{"udp://a:80", " http://b/announce"}, {"udp://c:80"}, {"https://d/announce", "wss://e/"}};
  std::vector<std::vector<std::string>> want = {{" http://b/announce"}, {"https://d/announce"}};
  EXPECT_EQ(FilterProxySafeTrackerTiers(tiers), want);
  EXPECT_TRUE(FilterProxySafeTrackerTiers({}).empty());
}

}  // namespace
}  // namespace qorv::torrent
