/*
 * Runs the tracker client against local fixture servers, from the URL given to NewTrackerClient to
 * the decoded reply or the error. announceOnce builds a client and sends one request; the fixture
 * tracker answers with what the test's OnHTTP handler returns and records the announces, so a test
 * can check both ends. The cases cover plain and TLS announces, replies that count as errors,
 * certificate checks, deadlines, redirects and the URLs a client can be built from. The fixture CA
 * must be trusted before the first verified handshake, which a namespace-scope constant takes care
 * of at start-up.
 */
#include "torrent/peers/tracker_client.h"

#include <gtest/gtest.h>

#include "support/tls_test_server.h"
#include "torrent/peers/detail/http_tracker_codec.h"
#include "torrent/peers/tracker_test_support.h"
#include "torrent/support/fixture_ca.h"
#include "torrent/support/fixture_tracker.h"

namespace qorv::torrent {
namespace {

using qorv::testing::BDict;
using qorv::testing::Bencode;
using qorv::testing::CompactPeer;
using qorv::testing::FixtureAnnounce;
using qorv::testing::FixtureHTTPReply;
using qorv::testing::FixtureTracker;
using namespace std::chrono_literals;
using testing::DirectNetwork;
using testing::TestRequest;

// Before any verifying TLS handshake of this process.
const bool kCATrusted = (qorv::testing::TrustFixtureCA(), true);

// A URL that the factory refuses comes back as a failed result just like a failed announce, so a
// test has one error path to check. Each call builds its own client.
Result<TrackerAnnounceResponse> announceOnce(const std::string& url, const ContextPtr& ctx = Context::Background(),
                                             const AnnounceRequest& req = TestRequest()) {
  auto client = NewTrackerClient(url, DirectNetwork());
  if (!client) return Fail(client.error());
  return (*client)->Announce(ctx, req);
}

FixtureHTTPReply reply(std::string body, int status = 200) {
  FixtureHTTPReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(HTTPTrackerClientTest, AnnouncesOverHTTPAndHTTPS) {
  for (bool tls : {false, true}) {
    FixtureTracker tracker({.tls = tls});
    tracker.OnHTTP([](const FixtureAnnounce&) {
      return reply(Bencode(BDict{{"interval", 1800},
                                 {"min interval", 900},
                                 {"complete", 3},
                                 {"incomplete", 4},
                                 {"peers", CompactPeer("10.1.1.1", 6881) + CompactPeer("10.1.1.2", 6882)},
                                 {"peers6", CompactPeer("2001:db8::9", 6883)}}));
    });
    auto r = announceOnce(tracker.URL("/announce?passkey=s3cret"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->interval_seconds, 1800);
    EXPECT_EQ(r->min_interval_seconds, 900);
    EXPECT_EQ(r->seeders, 3);
    EXPECT_EQ(r->leechers, 4);
    ASSERT_EQ(r->peers.size(), 3u);
    // Peers from "peers6" follow those from "peers", so index 2 is the IPv6 one.
    EXPECT_EQ(r->peers[2].endpoint.address().to_string(), "2001:db8::9");

    auto seen = tracker.Announces();
    ASSERT_EQ(seen.size(), 1u);
    const FixtureAnnounce& a = seen[0];
    EXPECT_EQ(a.transport, tls ? "https" : "http");
    EXPECT_EQ(a.path, "/announce");
    // The URL's own query stays in front and the client's parameters follow in key order. The
    // check stops before the escaped hash, which is compared in decoded form below.
    EXPECT_TRUE(a.query.starts_with("passkey=s3cret&compact=1&downloaded=100&event=started&info_hash="));
    EXPECT_EQ(a.info_hash, testing::Text20(TestRequest().info_hash)) << "the raw info hash survives the escaping";
    EXPECT_EQ(a.peer_id, "-QV0100-0123456789ab");
    EXPECT_EQ(a.key, -123456);
    EXPECT_EQ(a.left, 900);
    EXPECT_EQ(a.params.count("ip"), 0u);
    EXPECT_EQ(a.params.at("supportcrypto"), "1");
    EXPECT_EQ(a.user_agent, "libtorrent/2.0.8.0");
  }
}

TEST(HTTPTrackerClientTest, RepliesThatGiveNoAnswer) {
  // A reply of exactly the limit is decoded; one byte more is refused
  // whatever its status.
  std::string head = "d8:intervali60e1:x";
  // Builds a valid bencoded dictionary of exactly `total` bytes. For 4194304 the filler is 4194277
  // bytes: 18 of head, 7 digits, a colon, the filler and the closing "e" add up to the total
  // again.
  auto padded = [&](size_t total) {
    size_t digits = 7;  // the filler's length prefix, "4194xxx:"
    std::string filler(total - head.size() - digits - 1 - 1, 'p');
    return head + std::to_string(filler.size()) + ":" + filler + "e";
  };
  struct Case {
    std::string name;
    FixtureHTTPReply reply;
    std::string error;  // empty: success
  } cases[] = {
      {"not found", reply("gone", 404), "Tracker 返回 404 Not Found"},
      {"failure reason", reply(Bencode(BDict{{"failure reason", "unregistered torrent"}, {"peers", CompactPeer("10.0.0.1", 1)}})),
       "Tracker 拒绝 announce: unregistered torrent"},
      {"undecodable", reply("<html>"), "解析 Tracker 响应失败: "},
      {"exactly the limit", reply(padded(detail::kMaxHTTPTrackerReplyBytes)), ""},
      {"one byte over", reply(padded(detail::kMaxHTTPTrackerReplyBytes + 1), 500), "Tracker 响应超过 4194304 字节"},
  };
  FixtureTracker tracker;
  for (const auto& c : cases) {
    // Guards the fixed digit count above: a limit whose filler length did not have seven digits
    // would give bodies of the wrong size, and the two boundary cases would no longer sit on the
    // boundary.
    ASSERT_EQ(padded(detail::kMaxHTTPTrackerReplyBytes).size(), detail::kMaxHTTPTrackerReplyBytes);
    tracker.OnHTTP([&](const FixtureAnnounce&) { return c.reply; });
    auto r = announceOnce(tracker.URL());
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->interval_seconds, 60);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Only the start is compared, because decoding errors carry further detail after the prefix.
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
    }
  }
}

TEST(HTTPTrackerClientTest, CertificatesAreVerified) {
  qorv::testing::TLSTestServer untrusted;  // self-signed, not from the fixture CA
  auto r = announceOnce(untrusted.URL("/announce"));
  ASSERT_FALSE(r.has_value());
  // A failed certificate check is reported as a transport error, apart from anything a tracker
  // might answer.
  EXPECT_TRUE(r.error().Is(ErrTrackerHTTPTransport)) << r.error().Message();
}

TEST(HTTPTrackerClientTest, ASlowTrackerEndsAtTheCallersDeadline) {
  FixtureTracker tracker;
  tracker.OnHTTP([](const FixtureAnnounce&) {
    FixtureHTTPReply r;
    r.hang = true;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  // The handler never completes its reply, so the 300 ms timeout has to end the call. The 5 s
  // bound below leaves slow machines room and still shows that the call did not hang.
  auto r = announceOnce(tracker.URL(), Context::WithTimeout(Context::Background(), 300ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(tracker.WaitForOpenConnections(0)) << "the abandoned connection is closed, not pooled";
}

// A loopback tracker is reached only under "/announce"; redirects follow
// the same rule, go only to http(s) and stop after 10.
TEST(HTTPTrackerClientTest, LoopbackAndRedirectRules) {
  FixtureTracker tracker;
  tracker.OnHTTP([&](const FixtureAnnounce& a) {
    FixtureHTTPReply r = reply(Bencode(BDict{{"interval", 60}}));
    if (a.path.starts_with("/announce/hop/")) {
      // 14 is the length of "/announce/hop/", so the rest is the number of redirects still to
      // come. /announce/hop/10 takes ten and ends at hop/0 with a normal reply; hop/11 would need
      // an eleventh.
      int n = std::stoi(a.path.substr(14));
      if (n > 0) {
        r.status = 302;
        r.location = "/announce/hop/" + std::to_string(n - 1);
      }
    } else if (a.path == "/announce/to-ftp") {
      r.status = 302;
      r.location = "ftp://127.0.0.1/announce";
    } else if (a.path == "/announce/to-admin") {
      r.status = 307;
      r.location = "/admin";
    }
    return r;
  });
  struct Case {
    std::string path;
    std::string error;  // empty: success
  } cases[] = {
      {"/announce", ""},
      {"/announce.php", ""},
      {"/stats", "回环地址上的 Tracker 路径必须以 /announce 开头"},
      {"/announce/../stats", "回环地址上的 Tracker 路径必须以 /announce 开头"},
      {"/announce/to-admin", "回环地址上的 Tracker 路径必须以 /announce 开头"},
      {"/announce/to-ftp", "unsupported protocol scheme \"ftp\""},
      {"/announce/hop/10", ""},
      {"/announce/hop/11", "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    int before = static_cast<int>(tracker.Announces().size());
    auto r = announceOnce(tracker.URL(c.path));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.path << ": " << r.error().Message();
    }
    // Redirect cases are left out because their first request does reach the tracker before the
    // target is refused. "/announce/../stats" begins with the right text, yet it is refused like
    // the "/stats" it resolves to.
    if (c.path == "/stats" || c.path == "/announce/../stats") {
      EXPECT_EQ(static_cast<int>(tracker.Announces().size()), before) << "refused before any request";
    }
  }
  // The host name localhost falls under the same path rule as a numeric loopback address.
  auto localhost = announceOnce("http://localhost:" + std::to_string(tracker.port()) + "/status");
  ASSERT_FALSE(localhost.has_value());
  EXPECT_NE(localhost.error().Message().find("/announce"), std::string::npos);
}

// Nothing is announced here, so the outcome rests on the URL: the scheme matches in any letter
// case, surrounding spaces are dropped, a host is required, and UDP also needs a port.
TEST(HTTPTrackerClientTest, ClientConstruction) {
  struct Case {
    std::string url;
    std::string error;  // empty: a client
  } cases[] = {
      {"HTTP://127.0.0.1:1/announce", ""},
      {"  https://tracker.example/announce  ", ""},
      {"UDP://127.0.0.1:1", ""},
      {"udp4://127.0.0.1:1", ""},
      {"udp6://[::1]:1", ""},
      {"ws://tracker.example/announce", "不支持的受管 Tracker scheme: ws"},
      {"wss://tracker.example/announce", "不支持的受管 Tracker scheme: wss"},
      {"ftp://tracker.example/", "不支持的受管 Tracker scheme: ftp"},
      {"http:///announce", "Tracker URL 无效"},
      {"not a url", "Tracker URL 无效"},
      {"udp://tracker.example/announce", "UDP Tracker URL 缺少有效端口"},
  };
  for (const auto& c : cases) {
    auto client = NewTrackerClient(c.url, DirectNetwork());
    if (c.error.empty()) {
      EXPECT_TRUE(client.has_value()) << c.url << ": " << client.error().Message();
    } else {
      ASSERT_FALSE(client.has_value()) << c.url;
      EXPECT_EQ(client.error().Message(), c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace qorv::torrent
