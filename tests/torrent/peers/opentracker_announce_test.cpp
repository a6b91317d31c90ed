// Announces to a real tracker, opentracker, over HTTP and UDP.

#include <gtest/gtest.h>

#include "torrent/peers/tracker_client.h"
#include "torrent/peers/tracker_test_support.h"
#include "torrent/support/opentracker_server.h"

namespace qorv::torrent {
namespace {

using qorv::testing::OpentrackerServer;
using namespace std::chrono_literals;
using testing::DirectNetwork;
using testing::TestRequest;

TEST(OpentrackerAnnounceTest, HTTPAndUDPAnnouncesReturnIntervalsCountsAndPeers) {
  // The tracker is started with the hashes it may serve, as hex text. The hash of TestRequest has
  // to be among them, or the announces are refused as in the test below.
  OpentrackerServer tracker({testing::Hex20(TestRequest().info_hash)});
  ASSERT_TRUE(tracker.ok());
  for (const std::string& url : {tracker.HTTPURL(), tracker.UDPURL()}) {
    auto client = NewTrackerClient(url, DirectNetwork());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    // Two peers of the swarm: each should learn of the other.
    auto seeder = TestRequest(AnnounceEvent::kStarted, 7001);
    // Nothing left to download makes this peer a seeder in the tracker's count. Its own 20-byte
    // peer ID sets it apart from the leecher.
    seeder.left = 0;
    seeder.peer_id = testing::Bytes20("-QV0100-seederseeder");
    auto leecher = TestRequest(AnnounceEvent::kStarted, 7002);
    // The seeder has to announce first, because the leecher's reply can only list peers that the
    // tracker already knows.
    auto first = (*client)->Announce(Context::WithTimeout(Context::Background(), 10s), seeder);
    ASSERT_TRUE(first.has_value()) << url << ": " << first.error().Message();
    auto r = (*client)->Announce(Context::WithTimeout(Context::Background(), 10s), leecher);
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error().Message();
    EXPECT_GT(r->interval_seconds, 0) << url;
    // One tracker serves both rounds, so the count is checked as a lower bound and not as an exact
    // figure.
    EXPECT_TRUE(r->seeders.has_value() && *r->seeders >= 1) << url;
    bool saw_seeder = false;
    // The port is enough to tell the two apart: 7001 is the seeder, 7002 the leecher itself.
    for (const auto& p : r->peers) saw_seeder |= p.endpoint.port() == 7001;
    EXPECT_TRUE(saw_seeder) << url;

    auto stopped = TestRequest(AnnounceEvent::kStopped, 7001);
    // Only the success of the stop is checked; its reply is not looked at.
    EXPECT_TRUE((*client)->Announce(Context::WithTimeout(Context::Background(), 10s), stopped).has_value());
  }
}

TEST(OpentrackerAnnounceTest, AHashOffTheWhitelistIsRefused) {
  // The whitelist holds a single made-up hash, so the announced one is not on it.
  OpentrackerServer tracker({std::string(40, 'a')});
  ASSERT_TRUE(tracker.ok());
  // Over UDP it answers with a bare announce header and no figures.
  const std::pair<std::string, std::string> cases[] = {
      {tracker.HTTPURL(), "Tracker 拒绝 announce: Requested download is not authorized"},
      {tracker.UDPURL(), "UDP Tracker announce 响应过短"},
  };
  for (const auto& [url, error] : cases) {
    auto client = NewTrackerClient(url, DirectNetwork());
    ASSERT_TRUE(client.has_value());
    auto r = (*client)->Announce(Context::WithTimeout(Context::Background(), 10s), TestRequest());
    ASSERT_FALSE(r.has_value()) << url;
    // Only the start of the message is compared, so more text may follow the reason.
    EXPECT_TRUE(r.error().Message().starts_with(error)) << url << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace qorv::torrent
