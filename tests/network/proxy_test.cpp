// Proxies: tinyproxy (HTTP, CONNECT, Basic authorization) and microsocks
// (SOCKS5, no authentication or user name and password), plus the choice
// between a task's proxy and the environment's.
#include "network/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "network/client_factory.h"
#include "network/ip_blacklist.h"
#include "network/resolver.h"
#include "network/transfer_errors.h"
#include "support/local_servers.h"
#include "support/raw_http_server.h"
#include "support/tls_test_server.h"

namespace qorv::network {
namespace {

using qorv::testing::MicrosocksServer;
using qorv::testing::RawHTTPServer;
using qorv::testing::TinyproxyServer;
using qorv::testing::TLSTestServer;

class ProxyTest : public ::testing::Test {
 protected:
  Result<std::string> get(const std::string& url, config::ProxyType type, int port, const std::string& user = "",
                          const std::string& password = "") {
    auto cfg = config::DefaultConfig();
    cfg.ProxyType = type;
    cfg.ProxyAddress = " 127.0.0.1 ";
    cfg.ProxyPort = port;
    cfg.ProxyUsername = user;
    cfg.ProxyPassword = password;
    cfg.ValidateCertificate = false;
    ClientOptions o;
    o.resolver = NewStubResolver("127.0.0.1:1");
    o.blacklist = &blacklist_;
    auto c = NewClient(cfg, "", {}, o);
    auto req = NewRequest(Context::Background(), "GET", url);
    if (!req) return Fail(req.error());
    auto resp = c->Do(*req);
    if (!resp) return Fail(resp.error());
    if (resp->StatusCode != 200) return Fail(NewHTTPStatusError(resp->StatusCode, resp->Status));
    return ReadAll(*resp->Body);
  }
  IPBlacklist blacklist_{RealClock()};
};

RawHTTPServer::Reply hello(const std::string&) { return {RawHTTPServer::Response("200 OK", {}, "plain")}; }

TEST_F(ProxyTest, HTTPSThroughTinyproxyWithAndWithoutAuthorization) {
  TLSTestServer origin({.ip = "127.0.0.8", .alpn = "http/1.1", .body = "secure"});
  TinyproxyServer open;
  TinyproxyServer guarded("alice", "s3cret");
  ASSERT_TRUE(open.ok() && guarded.ok());
  auto a = get(origin.URL("/"), config::ProxyType::kHTTP, open.port());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "secure");
  auto b = get(origin.URL("/"), config::ProxyType::kHTTP, guarded.port(), "alice", "s3cret");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, "secure");
  auto missing = get(origin.URL("/"), config::ProxyType::kHTTP, guarded.port());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("proxy returned status: 407 Proxy Authentication Required"), std::string::npos)
      << missing.error().Message();
  ASSERT_NE(missing.error().As<HTTPStatusError>(), nullptr);
  EXPECT_EQ(missing.error().As<HTTPStatusError>()->StatusCode, 407);
  // tinyproxy answers wrong credentials with 401.
  auto refused = get(origin.URL("/"), config::ProxyType::kHTTP, guarded.port(), "alice", "wrong");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<HTTPStatusError>(), nullptr) << refused.error().Message();
  EXPECT_GE(refused.error().As<HTTPStatusError>()->StatusCode, 400);
  EXPECT_EQ(refused.error().Message().find("wrong"), std::string::npos);  // no password in messages
}

TEST_F(ProxyTest, PlainGETThroughTinyproxyUsesAbsoluteForm) {
  RawHTTPServer origin(hello, "127.0.0.9");
  TinyproxyServer guarded("bob", "pw");
  ASSERT_TRUE(guarded.ok());
  auto ok = get(origin.URL("/p"), config::ProxyType::kHTTP, guarded.port(), "bob", "pw");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "plain");
  auto refused = get(origin.URL("/p"), config::ProxyType::kHTTP, guarded.port());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("HTTP 407"), std::string::npos) << refused.error().Message();
}

TEST_F(ProxyTest, GETThroughMicrosocksWithAndWithoutPassword) {
  RawHTTPServer origin(hello, "127.0.0.10");
  MicrosocksServer open;
  MicrosocksServer guarded("carol", "pw1");
  ASSERT_TRUE(open.ok() && guarded.ok());
  auto a = get(origin.URL("/"), config::ProxyType::kSOCKS5, open.port());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "plain");
  auto b = get(origin.URL("/"), config::ProxyType::kSOCKS5, guarded.port(), "carol", "pw1");
  ASSERT_TRUE(b) << b.error().Message();
  auto wrong = get(origin.URL("/"), config::ProxyType::kSOCKS5, guarded.port(), "carol", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("username/password authentication failed"), std::string::npos)
      << wrong.error().Message();
  auto none = get(origin.URL("/"), config::ProxyType::kSOCKS5, guarded.port());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no acceptable authentication methods"), std::string::npos)
      << none.error().Message();
  TLSTestServer secure({.ip = "127.0.0.11", .alpn = "http/1.1"});
  auto tls = get(secure.URL("/"), config::ProxyType::kSOCKS5, open.port());
  ASSERT_TRUE(tls) << tls.error().Message();
}

TEST(ProxySelector, TaskProxyOrEnvironment) {
  auto cfg = config::DefaultConfig();
  cfg.ProxyType = config::ProxyType::kSOCKS5;
  cfg.ProxyAddress = "";
  cfg.ProxyPort = 1080;
  EXPECT_EQ(ProxyURLText(cfg), "socks5://127.0.0.1:1080");
  auto target = *ParseURL("http://files.example.com/a");
  auto fixed = ProxySelector::ForConfig(cfg).ProxyFor(target);
  ASSERT_TRUE(fixed && *fixed);
  EXPECT_EQ((*fixed)->Text(), "socks5://127.0.0.1:1080");

  std::map<std::string, std::string> env = {{"HTTP_PROXY", "proxy.test:3128"},
                                            {"https_proxy", "http://u:p@sproxy.test:8443"},
                                            {"NO_PROXY", ".internal.test,10.0.0.0/8"}};
  auto getenv = [&](const std::string& k) { return env.contains(k) ? env[k] : std::string(); };
  auto none = config::DefaultConfig();
  auto sel = ProxySelector::ForConfig(none, getenv);
  struct Case {
    const char* url;
    const char* want;  // "" = direct
  } cases[] = {
      {"http://a.example/", "http://proxy.test:3128"}, {"https://a.example/", "http://sproxy.test:8443"},
      {"http://x.internal.test/", ""},                 {"http://10.1.2.3/", ""},
      {"http://127.0.0.1:8080/", ""},                  {"http://localhost/", ""},
  };
  for (const auto& c : cases) {
    auto p = sel.ProxyFor(*ParseURL(c.url));
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(*p ? (*p)->Text() : "", c.want) << c.url;
  }
  auto s = *sel.ProxyFor(*ParseURL("https://a.example/"));
  EXPECT_TRUE(s->has_auth);
  EXPECT_EQ(s->BasicAuthorization(), "Basic " + Base64Encode("u:p"));
}

}  // namespace
}  // namespace qorv::network
