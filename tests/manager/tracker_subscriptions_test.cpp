#include "manager/tracker_subscriptions.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "config/settings_manager.h"
#include "support/local_servers.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using qorv::testing::RawHTTPServer;

TEST(TrackerSubscriptionListTest, ParseKeepsTrackerLinesAsWritten) {
  std::string body =
      "# public trackers\n"
      "\n"
      "udp://tracker.example.org:1337/announce\r\n"
      "  udp://tracker.example.org:1337/announce  \r\r\n"
      "HTTPS://Tracker.EXAMPLE.net/announce\n"
      "ftp://files.example.org/announce\n"
      "wss://ws.example.org/announce\r"
      "not a url\n"
      "http:///no-host\n"
      "udp6://[2001:db8::1]:6969/announce";
  EXPECT_EQ(ParseTrackerSubscription(body),
            (Strings{"udp://tracker.example.org:1337/announce", "HTTPS://Tracker.EXAMPLE.net/announce",
                     "wss://ws.example.org/announce", "udp6://[2001:db8::1]:6969/announce"}));

  EXPECT_EQ(SubtractTrackerURLs({" http://a.example/announce", "udp://b.example:1", "udp://c.example:1"},
                                {"udp://b.example:1 ", "UDP://c.example:1"}),
            (Strings{"http://a.example/announce", "udp://c.example:1"}))
      << "text compared exactly, after trimming";
}

TEST(TrackerSubscriptionListTest, LogLabelNamesOnlyTheHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://lists.example.org:8443/secret/path?key=abc", "lists.example.org"},
      {"http://user:pw@[::1]:80/x", "::1"},
      {"not a url", "invalid"},
      {"", "invalid"},
  };
  for (auto [source, want] : cases) EXPECT_EQ(TrackerSubscriptionLogLabel(source), want) << source;
}

// Tracker lists served by a scripted loopback server.
class TrackerFetchTest : public ::testing::Test {
 protected:
  static RawHTTPServer::Reply ok(const std::string& body) {
    return {RawHTTPServer::Response("200 OK", {}, body)};
  }
  // A body of exactly `size` bytes holding one tracker.
  static std::string listOfSize(size_t size) {
    std::string body = "udp://tracker.example.org:1337/announce\n";
    body.append(size - body.size(), '#');
    return body;
  }
  network::ClientOptions noEnvironmentProxy() {
    network::ClientOptions o;
    o.getenv = [](const std::string&) { return std::string(); };
    return o;
  }
};

TEST_F(TrackerFetchTest, StatusSizeAndContentRules) {
  RawHTTPServer server([](const std::string& head) -> RawHTTPServer::Reply {
    if (head.starts_with("GET /exact ")) return ok(listOfSize(kMaxSubscriptionBodyBytes));
    if (head.starts_with("GET /over ")) return ok(listOfSize(kMaxSubscriptionBodyBytes + 1));
    if (head.starts_with("GET /comments ")) return ok("# nothing\n# here\n");
    if (head.starts_with("GET /moved ")) return {RawHTTPServer::Response("302 Found", {"Location: /exact\r\n"}, "")};
    if (head.starts_with("GET /to-ftp ")) {
      return {RawHTTPServer::Response("302 Found", {"Location: ftp://127.0.0.1/list.txt\r\n"}, "")};
    }
    return {RawHTTPServer::Response("404 Not Found", {}, "gone")};
  });
  struct Case {
    std::string path;
    std::string error;  // empty: the one tracker comes back
  };
  const Case cases[] = {
      {"/exact", ""},
      {"/moved", ""},
      {"/over", "订阅内容超过 4194304 字节"},
      {"/missing", "订阅返回 HTTP 404"},
      {"/comments", "订阅内容没有有效 Tracker"},
      {"/to-ftp", "订阅地址只支持 http 或 https"},
  };
  for (const auto& c : cases) {
    auto got = FetchTrackerSubscription(Context::Background(), server.URL(c.path), std::nullopt, noEnvironmentProxy());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, Strings{"udp://tracker.example.org:1337/announce"}) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.path << ": " << got.error().Message();
    }
  }
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.front().find("User-Agent: Ondrel-Download-Manager/BT-Tracker-Updater\r\n"), std::string::npos);

  for (const char* bad : {"ftp://127.0.0.1/list.txt", "file:///etc/passwd"}) {
    auto got = FetchTrackerSubscription(Context::Background(), bad, std::nullopt, noEnvironmentProxy());
    EXPECT_FALSE(got) << bad;
  }
}

TEST_F(TrackerFetchTest, TransportFailureNamesOnlyTheHost) {
  int port = qorv::testing::FreePort();
  auto got = FetchTrackerSubscription(Context::Background(),
                                      "http://127.0.0.1:" + std::to_string(port) + "/private/list?key=s3cret",
                                      std::nullopt, noEnvironmentProxy());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos) << got.error().Message();
  EXPECT_EQ(got.error().Message().find("/private"), std::string::npos) << got.error().Message();
}

TEST_F(TrackerFetchTest, StrictProxyResolvesAtTheProxyAndIgnoresTheEnvironment) {
  qorv::testing::MicrosocksServer socks;
  ASSERT_TRUE(socks.ok());
  RawHTTPServer server([](const std::string&) { return ok("udp://tracker.example.org:1337/announce\n"); });
  network::ClientOptions options;
  options.getenv = [](const std::string& name) {
    return name == "HTTP_PROXY" || name == "http_proxy" ? std::string("http://127.0.0.1:1") : std::string();
  };
  torrent::SOCKS5ProxyConfig proxy{socks.ip(), socks.port(), "", ""};
  std::string url = "http://localhost:" + std::to_string(server.port()) + "/list";
  auto got = FetchTrackerSubscription(Context::Background(), url, proxy, options);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(socks.ConnectedTargets(), Strings{"localhost:" + std::to_string(server.port())})
      << "the name reaches the proxy unresolved";

  torrent::SOCKS5ProxyConfig broken{"", 1080, "", ""};
  EXPECT_FALSE(FetchTrackerSubscription(Context::Background(), url, broken, options))
      << "an unusable proxy fails instead of going direct";
}

}  // namespace
}  // namespace qorv::manager
