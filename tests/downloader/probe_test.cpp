#include "downloader/probe.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/logger.h"
#include "network/ip_blacklist.h"
#include "network/resolver.h"
#include "support/raw_http_server.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using testing::ScriptedHTTPServer;

const std::vector<std::string> kTenIPs = {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24", "127.0.0.25",
                                          "127.0.0.26", "127.0.0.27", "127.0.0.28", "127.0.0.29", "127.0.0.30"};

// Names of the test zone; anything else fails to resolve, so no probe ever
// asks a real name server.
class ZoneResolver final : public network::Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const ContextPtr&, const std::string& host) override {
    if (host == "one.test") return std::vector<std::string>{kTenIPs[0]};
    if (host == "ten.test") return kTenIPs;
    return Fail(Errorf("lookup {}: no such host", host));
  }
};

class ProbeServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ScriptedHTTPServer(kTenIPs); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  Result<FileMetadata> probe(const std::string& host, const std::string& path) {
    auto resolver = std::make_shared<ZoneResolver>();
    ProbeClientFactory factory = [this, resolver](const config::DownloadConfig& cfg, const network::IPSet& excluded) {
      network::ClientOptions opts;
      opts.resolver = resolver;
      opts.blacklist = &blacklist_;  // the process-wide one would leak between cases
      opts.getenv = [](const std::string&) { return std::string(); };
      return network::NewClient(cfg, cfg.TargetIP, excluded, opts);
    };
    std::string url = "http://" + host + ":" + std::to_string(server_->port()) + path;
    return doProbeWithClientFactory(url, nullptr, factory);
  }

  std::vector<ScriptedHTTPServer::Hit> hitsFor(const std::string& path_prefix) const {
    std::vector<ScriptedHTTPServer::Hit> out;
    for (auto& h : server_->Hits()) {
      if (h.path.starts_with(path_prefix)) out.push_back(h);
    }
    return out;
  }

  static ScriptedHTTPServer* server_;
  network::IPBlacklist blacklist_;
};

ScriptedHTTPServer* ProbeServerTest::server_ = nullptr;

TEST_F(ProbeServerTest, AnswersOfTheRequestForms) {
  ASSERT_GT(server_->port(), 0);
  struct Case {
    std::string path;
    int64_t size;
    bool resumable;
    std::string name;
    std::vector<std::string> methods;  // requests the probe sent, in order
  } cases[] = {
      {"/r206/a.bin", 12345, true, "a.bin", {"GET"}},
      {"/full200/b.bin", 12345, false, "b.bin", {"GET"}},
      {"/len1/c.bin", 5000, true, "c.bin", {"GET", "HEAD"}},
      {"/r405/d.bin", 777, false, "d.bin", {"GET", "HEAD"}},
      {"/nohead/e.bin", 4242, false, "e.bin", {"GET", "HEAD", "GET"}},
      {"/?cd=x", 12345, true, "download", {"GET"}},
      {"/r206/x.bin?cd=attachment%3B%20filename%3D%22real%20name.iso%22", 12345, true, "real name.iso", {"GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto meta = probe("one.test", c.path);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_EQ(meta->ContentLength, c.size);
    EXPECT_EQ(meta->Resumable, c.resumable);
    EXPECT_EQ(meta->FileName, c.name);
    EXPECT_EQ(meta->ResolvedIP, kTenIPs[0]);
    std::vector<std::string> methods;
    for (const auto& h : hitsFor(c.path)) methods.push_back(h.method);
    EXPECT_EQ(methods, c.methods);
    auto hits = hitsFor(c.path);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].range, "bytes=0-0");
  }
}

TEST_F(ProbeServerTest, ValidatorsRedirectCookiesAndForcedCompression) {
  ASSERT_GT(server_->port(), 0);
  auto redirected = probe("one.test", "/redirect/g.bin?etag=1");
  ASSERT_TRUE(redirected) << redirected.error().Message();
  EXPECT_EQ(redirected->FinalURL, "http://one.test:" + std::to_string(server_->port()) + "/r206/g.bin?etag=1");
  EXPECT_EQ(redirected->RedirectCookies, "sid=abc123");
  EXPECT_EQ(redirected->ETag, "\"v1\"");
  EXPECT_EQ(redirected->LastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(redirected->FileName, "g.bin");

  LogCapture logs;
  auto gz = probe("one.test", "/gzip/h.bin");
  ASSERT_TRUE(gz) << gz.error().Message();
  EXPECT_EQ(gz->ContentEncoding, "gzip");
  EXPECT_EQ(gz->ContentLength, 999);
  EXPECT_FALSE(gz->Resumable);
  EXPECT_TRUE(logs.Contains("[Warn] 触发服务端强制压缩，启动透明解压/降级逻辑: encoding=gzip, url=http://one.test:"));
}

TEST_F(ProbeServerTest, FailuresAggregateEveryAttempt) {
  ASSERT_GT(server_->port(), 0);
  // One address: the 404 excludes it, and the next attempt finds none left.
  auto single = probe("one.test", "/404/one");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Message(), "候选 IP 探测均失败（已尝试 1 个）: 127.0.0.21: 服务端返回状态 404 Not Found");
  EXPECT_EQ(hitsFor("/404/one").size(), 1u);  // no HEAD after a refusal

  // Ten addresses: ten attempts, each on another address, no eleventh.
  auto ten = probe("ten.test", "/404/ten");
  ASSERT_FALSE(ten);
  EXPECT_TRUE(ten.error().Message().starts_with("候选 IP 探测均失败（已尝试 10 个）: ")) << ten.error().Message();
  std::set<std::string> ips;
  for (const auto& h : hitsFor("/404/ten")) ips.insert(h.ip);
  EXPECT_EQ(hitsFor("/404/ten").size(), 10u);
  EXPECT_EQ(ips.size(), 10u);
  for (const auto& ip : kTenIPs) EXPECT_NE(ten.error().Message().find(ip + ": 服务端返回状态 404"), std::string::npos);

  // A failed lookup knows no address: one item, listed as unknown.
  auto dns = probe("nxdomain.test", "/r206/a.bin");
  ASSERT_FALSE(dns);
  EXPECT_TRUE(dns.error().Message().starts_with("候选 IP 探测均失败（已尝试 1 个）: 未知 IP: ")) << dns.error().Message();
}

// Probes of one server, one task after another, go over one kept-alive
// connection (the one-byte body of the ranged probe is skipped, not a reason
// to close, also when it comes in a segment after the header); other
// transport settings get a connection of their own, and a server that closes
// after each answer, or is slow to send that byte, costs a new connection,
// not a failure.
TEST(ProbeConnectionTest, ProbesOfOneServerShareAKeptAliveConnection) {
  struct Case {
    const char* name;
    bool server_keeps_open;
    std::chrono::milliseconds body_after;  // the byte follows the header after this; -1: with it
    int connections_after_three;
  };
  using std::chrono::milliseconds;
  for (const Case c : {Case{"kept open", true, milliseconds(-1), 1},
                       Case{"body byte a moment after the header", true, milliseconds(3), 1},
                       Case{"body byte later than the close waits", true, milliseconds(800), 3},
                       Case{"closed after each answer", false, milliseconds(-1), 3}}) {
    SCOPED_TRACE(c.name);
    testing::RawHTTPServer server([&](const std::string&) {
      const std::string whole =
          testing::RawHTTPServer::Response("206 Partial Content", {"Content-Range: bytes 0-0/1000"}, "x");
      testing::RawHTTPServer::Reply reply{whole, false, c.server_keeps_open};
      if (c.body_after >= milliseconds(0)) {
        reply.bytes = whole.substr(0, whole.size() - 1);
        reply.tail = "x";
        reply.tail_after = c.body_after;
      }
      return reply;
    });
    config::DownloadConfig cfg = config::DefaultConfig();
    for (int i = 0; i < 3; ++i) {
      auto meta = Probe(server.URL("/file-" + std::to_string(i) + ".bin"), &cfg);
      ASSERT_TRUE(meta) << meta.error().Message();
      EXPECT_EQ(meta->ContentLength, 1000);
      EXPECT_TRUE(meta->Resumable);
    }
    EXPECT_EQ(server.Connections(), c.connections_after_three);
    EXPECT_EQ(server.Requests().size(), 3u);
    // Another read time-out is another transport: never handed a connection
    // made for different settings.
    cfg.ReadTimeout = std::chrono::seconds(7);
    ASSERT_TRUE(Probe(server.URL("/other.bin"), &cfg));
    EXPECT_EQ(server.Connections(), c.connections_after_three + 1);
  }
}

// A server's Content-Disposition name longer than any file system takes
// becomes a name that can be created in the save folder.
TEST(ProbeConnectionTest, OverlongServerNamesCanBeCreated) {
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "报";
  const std::string names[] = {std::string(5000, 'n') + ".pdf", cjk + ".zip"};
  for (const std::string& name : names) {
    testing::RawHTTPServer server([&](const std::string&) {
      return testing::RawHTTPServer::Reply{testing::RawHTTPServer::Response(
          "206 Partial Content",
          {"Content-Range: bytes 0-0/1000", "Content-Disposition: attachment; filename=\"" + name + "\""}, "x")};
    });
    config::DownloadConfig cfg = config::DefaultConfig();
    auto meta = Probe(server.URL("/f"), &cfg);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_TRUE(meta->FileName.ends_with(name.substr(name.size() - 4))) << meta->FileName;
    EXPECT_LE(meta->FileName.size(), 240u);
    testing::TempDir dir;
    int fd = ::open(dir.File(meta->FileName).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace qorv::downloader
