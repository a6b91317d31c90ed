/*
 * Announces to an in-process UDP tracker over loopback sockets and checks both what the client
 * returns and what the tracker saw. Each test scripts the fixture's replies, builds a client from
 * its UDP URL, announces through it, then reads the fixture's counters. The state under test is
 * the connection id: a connect obtains it, later announces reuse it, and age or an error reply
 * discards it. Loss and silence are tested with a 50 ms first wait, so that resends fit into a
 * short run.
 */
#include "torrent/peers/tracker_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "torrent/peers/tracker_test_support.h"
#include "torrent/support/fixture_tracker.h"

namespace qorv::torrent {
namespace {

using qorv::testing::CompactPeer;
using qorv::testing::FixtureAnnounce;
using qorv::testing::FixtureTracker;
using qorv::testing::FixtureUDPReply;
using namespace std::chrono_literals;
using testing::DirectNetwork;
using testing::TestRequest;

TEST(UDPTrackerClientTest, AnnouncesOverIPv4AndIPv6) {
  for (std::string ip : {"127.0.0.1", "::1"}) {
    FixtureTracker tracker({.ip = ip});
    const bool v6 = ip == "::1";
    // One reply script serves both families. The seeder count of -1 must come back as no value,
    // and the second IPv6 peer is an IPv4-mapped address that must come back as plain 10.0.0.1.
    tracker.OnUDP([&](const FixtureAnnounce&) {
      FixtureUDPReply r;
      r.interval = 900;
      r.leechers = 2;
      r.seeders = -1;
      r.peers = v6 ? CompactPeer("2001:db8::1", 1) + CompactPeer("::ffff:10.0.0.1", 2)
                   : CompactPeer("10.0.0.1", 1) + CompactPeer("10.0.0.2", 2);
      return r;
    });
    auto client = NewTrackerClient(tracker.UDPURL(), DirectNetwork());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto req = TestRequest(AnnounceEvent::kCompleted, 51413);
    // A negative count of bytes left must reach the tracker as -1 and not be clamped or dropped.
    req.left = -1;
    auto r = (*client)->Announce(Context::WithTimeout(Context::Background(), 10s), req);
    ASSERT_TRUE(r.has_value()) << ip << ": " << r.error().Message();
    EXPECT_EQ(r->interval_seconds, 900);
    // The UDP reply has no field for a minimum interval, so the result stays 0.
    EXPECT_EQ(r->min_interval_seconds, 0);
    EXPECT_EQ(r->leechers, 2);
    EXPECT_FALSE(r->seeders.has_value());
    ASSERT_EQ(r->peers.size(), 2u) << ip;
    EXPECT_EQ(r->peers[1].endpoint.address().to_string(), v6 ? "10.0.0.1" : "10.0.0.2");

    auto seen = tracker.Announces();
    ASSERT_EQ(seen.size(), 1u);
    // UDP announces carry the event as a number, and completed is 1.
    EXPECT_EQ(seen[0].event, 1);
    EXPECT_EQ(seen[0].port, 51413);
    // The key and the downloaded count are not set in this test: they come from TestRequest and
    // must arrive with sign and value intact.
    EXPECT_EQ(seen[0].key, -123456);
    EXPECT_EQ(seen[0].left, -1);
    EXPECT_EQ(seen[0].downloaded, 100);
    EXPECT_EQ(seen[0].info_hash, testing::Text20(req.info_hash));
    EXPECT_EQ((*client)->Timeout(kDefaultTrackerAnnouncePolicy), std::chrono::seconds(104));
  }
}

// Announces at 0, 59 and 61 seconds of fake time. The second reuses the id of the first connect,
// while the third finds it older than a minute and connects again, which gives two connects for
// three announces.
TEST(UDPTrackerClientTest, AConnectionIDServesForAMinute) {
  FixtureTracker tracker;
  auto clock = std::make_shared<FakeClock>();
  auto net = DirectNetwork();
  // The clock has to be in place before the client is built from this network, since the test ages
  // the id by advancing it instead of sleeping.
  net.clock = clock;
  auto client = NewTrackerClient(tracker.UDPURL(), net);
  ASSERT_TRUE(client.has_value());
  auto ctx = Context::WithTimeout(Context::Background(), 10s);
  ASSERT_TRUE((*client)->Announce(ctx, TestRequest()).has_value());
  clock->Advance(59s);
  ASSERT_TRUE((*client)->Announce(ctx, TestRequest()).has_value());
  EXPECT_EQ(tracker.UDPConnects(), 1);
  clock->Advance(2s);
  ASSERT_TRUE((*client)->Announce(ctx, TestRequest()).has_value());
  EXPECT_EQ(tracker.UDPConnects(), 2);
  EXPECT_EQ(tracker.Announces().size(), 3u);
}

// Without loss, six announces need one connect and six requests, so seven datagrams. Dropping
// every third makes the client resend, which the final count above seven shows, and yet no
// announce may fail.
TEST(UDPTrackerClientTest, LostDatagramsAreSentAgain) {
  FixtureTracker tracker({.udp_drop_every = 3});
  auto client = NewTrackerClient(tracker.UDPURL(), DirectNetwork(nullptr, 50ms));
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < 6; ++i) {
    auto r = (*client)->Announce(Context::WithTimeout(Context::Background(), 10s), TestRequest());
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Message();
    EXPECT_EQ(r->interval_seconds, 1800);
  }
  EXPECT_GT(tracker.UDPDatagrams(), 7) << "some requests went twice";
}

TEST(UDPTrackerClientTest, AnErrorActionFailsAndForgetsTheConnection) {
  FixtureTracker tracker;
  // Atomic because the reply handler may read it on a thread other than the one that clears it
  // below.
  std::atomic<bool> refuse{true};
  tracker.OnUDP([&](const FixtureAnnounce&) {
    FixtureUDPReply r;
    if (refuse) {
      r.kind = FixtureUDPReply::Kind::kError;
      r.message = "torrent not registered";
    }
    return r;
  });
  auto client = NewTrackerClient(tracker.UDPURL(), DirectNetwork());
  ASSERT_TRUE(client.has_value());
  auto ctx = Context::WithTimeout(Context::Background(), 10s);
  auto r = (*client)->Announce(ctx, TestRequest());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Tracker 拒绝 announce: torrent not registered");
  refuse = false;
  EXPECT_TRUE((*client)->Announce(ctx, TestRequest()).has_value());
  // No time was advanced and the id was still fresh, so the second connect can come only from the
  // refusal having dropped it.
  EXPECT_EQ(tracker.UDPConnects(), 2);
}

TEST(UDPTrackerClientTest, AnUnansweredAnnounceEndsAtTheDeadline) {
  FixtureTracker tracker;
  // Only announces go unanswered. The handler has no part in connects, so the client gets its id
  // and then waits in vain.
  tracker.OnUDP([](const FixtureAnnounce&) { return FixtureUDPReply::Drop(); });
  auto client = NewTrackerClient(tracker.UDPURL(), DirectNetwork(nullptr, 50ms));
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->Announce(Context::WithTimeout(Context::Background(), 500ms), TestRequest());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  // Connect, then the announce sent again after 50, 100 and 200 ms: a
  // fixed wait would have sent ten.
  EXPECT_GE(tracker.UDPDatagrams(), 3);
  // The resends fall at about 50, 150 and 350 ms, and the next would be due at 750 ms, past the
  // 500 ms deadline. That makes five datagrams with the connect, and the bounds of three and six
  // leave room for a slow machine.
  EXPECT_LE(tracker.UDPDatagrams(), 6) << "the wait doubles";
}

}  // namespace
}  // namespace qorv::torrent
