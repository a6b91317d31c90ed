// Failover dialling against real servers: a local DNS server answers the
// names, candidates live on distinct 127.0.0.x addresses sharing one port.
#include "network/client_factory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/logger.h"
#include "network/ip_blacklist.h"
#include "network/resolver.h"
#include "network/transfer_errors.h"
#include "support/local_servers.h"
#include "support/raw_http_server.h"

namespace qorv::network {
namespace {

using qorv::testing::DNSTestServer;
using qorv::testing::DNSZone;
using qorv::testing::RawHTTPServer;

// A listener whose accept queue is full, so further connects hang in
// SYN retries until they are cancelled.
class HangingListener {
 public:
  HangingListener(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 0) == 0;
    for (int i = 0; i < 4 && ok_; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers_.push_back(c);
    }
    ::usleep(50 * 1000);
  }
  ~HangingListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> fillers_;
};

RawHTTPServer::Reply okReply(const std::string&) {
  return {RawHTTPServer::Response("200 OK", {}, "live"), false, false};
}

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::Get().SetDebug(true); }
  void TearDown() override { Logger::Get().SetDebug(true); }

  std::shared_ptr<Client> client(const std::string& dns, const IPSet& excluded = {}, std::string override_ip = {}) {
    ClientOptions o;
    o.resolver = NewStubResolver(dns);
    o.blacklist = &blacklist_;
    config::DownloadConfig cfg = config::DefaultConfig();
    cfg.NetworkProtocol = "auto";
    return NewClient(cfg, override_ip, excluded, o);
  }
  Result<std::string> get(Client& c, const std::string& url) {
    auto req = NewRequest(Context::Background(), "GET", url);
    if (!req) return Fail(req.error());
    auto resp = c.Do(*req);
    if (!resp) return Fail(resp.error());
    return ReadAll(*resp->Body);
  }

  IPBlacklist blacklist_{RealClock()};
};

TEST_F(DialerTest, RaceKeepsTheLiveCandidateAndBlacklistsOnlyTheRefusal) {
  RawHTTPServer live(okReply, "127.0.0.31");
  HangingListener hang("127.0.0.33", live.port());
  ASSERT_TRUE(hang.ok());
  DNSTestServer dns(DNSZone{{"race.test", {"127.0.0.33", "127.0.0.32", "127.0.0.31"}}});
  ASSERT_TRUE(dns.ok());
  LogCapture logs;
  auto c = client(dns.Address());
  auto start = std::chrono::steady_clock::now();
  auto body = get(*c, "http://race.test:" + std::to_string(live.port()) + "/");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "live");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // the hang was cancelled
  EXPECT_TRUE(blacklist_.IsBlacklisted("127.0.0.32"));
  EXPECT_FALSE(blacklist_.IsBlacklisted("127.0.0.33"));
  EXPECT_FALSE(blacklist_.IsBlacklisted("127.0.0.31"));
  EXPECT_TRUE(logs.Contains("[DEBUG][DNS] race.test -> 3 个候选 IP"));
  EXPECT_TRUE(logs.Contains("[DEBUG][Dial] 并发探测成功，选定 IP: 127.0.0.31:" + std::to_string(live.port())));
  EXPECT_TRUE(logs.Contains("[DEBUG][Dial] IP 探测失败，加入黑名单: 127.0.0.32，错误: "));
}

TEST_F(DialerTest, OnlyTheFirstTenOfTwelveAreRaced) {
  std::vector<std::string> ips;
  for (int i = 0; i < 12; ++i) ips.push_back("127.0.0." + std::to_string(40 + i));
  DNSTestServer dns(DNSZone{{"many.test", ips}});
  ASSERT_TRUE(dns.ok());
  int port = qorv::testing::FreePort("127.0.0.1");
  auto c = client(dns.Address());
  auto body = get(*c, "http://many.test:" + std::to_string(port) + "/");
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().Message().find("所有 10 个 IP 并发连接均失败，最后错误: dial tcp 127.0.0."), std::string::npos)
      << body.error().Message();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(blacklist_.IsBlacklisted(ips[i])) << ips[i];
  EXPECT_FALSE(blacklist_.IsBlacklisted(ips[10]));
  EXPECT_FALSE(blacklist_.IsBlacklisted(ips[11]));
  EXPECT_TRUE(body.error().HasSystemCode(std::error_code(ECONNREFUSED, std::system_category())));
}

TEST_F(DialerTest, EveryCandidateExcludedNamesTheHost) {
  DNSTestServer dns(DNSZone{{"ex.test", {"127.0.0.60", "127.0.0.61"}}});
  ASSERT_TRUE(dns.ok());
  auto c = client(dns.Address(), {"127.0.0.60", "127.0.0.61"});
  auto body = get(*c, "http://ex.test:1/");
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Is(ErrNoUntriedCandidateIP));
  EXPECT_NE(body.error().Message().find("没有尚未尝试的候选 IP: ex.test"), std::string::npos) << body.error().Message();
}

TEST_F(DialerTest, SingleRefusedCandidateIsBlacklistedForThirtySeconds) {
  auto clock = std::make_shared<FakeClock>();
  IPBlacklist list(clock);
  ClientOptions o;
  o.resolver = NewStubResolver("127.0.0.1:1");
  o.blacklist = &list;
  auto c = NewClient(config::DefaultConfig(), "127.0.0.62", {}, o);
  LogCapture logs;
  auto body = get(*c, "http://anything.test:" + std::to_string(qorv::testing::FreePort("127.0.0.62")) + "/");
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Has(ErrorCode::kConnectionRefused)) << body.error().Message();
  EXPECT_NE(body.error().Message().find("connect: Connection refused"), std::string::npos) << body.error().Message();
  EXPECT_TRUE(logs.Contains("[DEBUG][Dial] 覆盖目标: anything.test -> 1 个候选 IP (来源: 127.0.0.62)"));
  EXPECT_TRUE(logs.Contains("[DEBUG][Dial] 唯一 IP 127.0.0.62 连接失败，已加入黑名单: "));
  clock->Advance(std::chrono::seconds(29));
  EXPECT_TRUE(list.IsBlacklisted("127.0.0.62"));
  clock->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(list.IsBlacklisted("127.0.0.62"));
}

TEST_F(DialerTest, AllBlacklistedFallsBackToEveryCandidate) {
  RawHTTPServer live(okReply, "127.0.0.64");
  DNSTestServer dns(DNSZone{{"bl.test", {"127.0.0.63", "127.0.0.64"}}});
  ASSERT_TRUE(dns.ok());
  blacklist_.Add("127.0.0.63");
  blacklist_.Add("127.0.0.64");
  LogCapture logs;
  auto c = client(dns.Address());
  auto body = get(*c, "http://bl.test:" + std::to_string(live.port()) + "/");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_TRUE(logs.Contains("[DEBUG][Dial] bl.test 的所有候选 IP 均在黑名单中，回退为尝试所有候选"));
}

TEST_F(DialerTest, ProtocolFilterOfTheAnswer) {
  DNSTestServer dns(DNSZone{{"v6.test", {"::1"}}});
  ASSERT_TRUE(dns.ok());
  ClientOptions o;
  o.resolver = NewStubResolver(dns.Address());
  o.blacklist = &blacklist_;
  auto cfg = config::DefaultConfig();
  cfg.NetworkProtocol = "ipv4";
  auto c = NewClient(cfg, "", {}, o);
  auto body = get(*c, "http://v6.test:1/");
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().Message().find("no ipv4 address for host v6.test"), std::string::npos) << body.error().Message();
  auto missing = get(*client(dns.Address()), "http://missing.test:1/");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("DNS 解析失败 missing.test: lookup missing.test: no such host"),
            std::string::npos)
      << missing.error().Message();
}

TEST_F(DialerTest, CancellingTheContextEndsAHangingDialAtOnce) {
  int port = qorv::testing::FreePort("127.0.0.65");
  HangingListener hang("127.0.0.65", port);
  ASSERT_TRUE(hang.ok());
  ClientOptions o;
  o.resolver = NewStubResolver("127.0.0.1:1");
  o.blacklist = &blacklist_;
  auto c = NewClient(config::DefaultConfig(), "127.0.0.65", {}, o);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  auto req = NewRequest(ctx, "GET", "http://hang.test:" + std::to_string(port) + "/");
  ASSERT_TRUE(req);
  auto start = std::chrono::steady_clock::now();
  auto resp = c->Do(*req);
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(resp.error().Is(ErrCanceled)) << resp.error().Message();
  EXPECT_FALSE(blacklist_.IsBlacklisted("127.0.0.65"));
}

}  // namespace
}  // namespace qorv::network
