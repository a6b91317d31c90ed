// The announcer against a real tracker, opentracker, over HTTP and UDP,
// beside a tracker that keeps failing. A second client of the same swarm
// probes what opentracker learnt from us.

#include <gtest/gtest.h>

#include "torrent/peers/tracker_announcer.h"
#include "torrent/peers/tracker_announcer_test_support.h"
#include "torrent/support/fixture_tracker.h"
#include "torrent/support/opentracker_server.h"

namespace qorv::torrent {
namespace {

using qorv::testing::FixtureAnnounce;
using qorv::testing::FixtureHTTPReply;
using qorv::testing::FixtureTracker;
using qorv::testing::OpentrackerServer;
using testing::AnnouncerHarness;
using testing::TestRequest;
using namespace std::chrono_literals;

// What the swarm looks like to another peer.
struct Probe {
  std::unique_ptr<TrackerClient> client;
  TrackerAnnounceResponse Ask(uint16_t port) {
    auto req = TestRequest(AnnounceEvent::kNone, port);
    req.peer_id = testing::Bytes20("-QV0100-probe" + std::to_string(port));
    auto r = client->Announce(Context::WithTimeout(Context::Background(), 10s), req);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : TrackerAnnounceResponse{};
  }
  static bool Lists(const TrackerAnnounceResponse& r, uint16_t port) {
    for (const auto& p : r.peers) {
      if (p.endpoint.port() == port) return true;
    }
    return false;
  }
};

TEST(TrackerAnnouncerOpentrackerTest, AFullRunOverHTTPAndUDP) {
  OpentrackerServer ot({testing::Hex20(TestRequest().info_hash)});
  ASSERT_TRUE(ot.ok());
  FixtureTracker failing;
  failing.OnHTTP([](const FixtureAnnounce&) {
    FixtureHTTPReply r;
    r.status = 500;
    return r;
  });
  uint16_t probe_port = 7100;
  for (const std::string& url : {ot.HTTPURL(), ot.UDPURL()}) {
    Probe probe{std::move(*NewTrackerClient(url, testing::DirectNetwork()))};
    const uint16_t other_port = probe_port++;
    EXPECT_EQ(probe.Ask(other_port).seeders, 0);  // someone to find, not complete either

    AnnouncerHarness h;
    auto cfg = h.Config({url, failing.URL()});
    cfg.local_addresses = nullptr;  // this machine's real addresses
    h.announcer = TrackerAnnouncer::New(cfg);
    ASSERT_TRUE(h.announcer);

    // "started": we learn the other peer, never ourselves.
    ASSERT_TRUE(h.WaitSettled(url, "success")) << url << ": started, " << h.Row(url).Status;
    ASSERT_TRUE(h.WaitSettled(failing.URL(), "error")) << "the failing tracker, " << h.Row(failing.URL()).Status;
    bool found = false;
    for (const auto& p : h.source->Added()) {
      EXPECT_NE(p.endpoint.port(), 6881) << "our own entry is dropped";
      found |= p.endpoint.port() == other_port;
    }
    EXPECT_TRUE(found) << url;
    EXPECT_TRUE(Probe::Lists(probe.Ask(other_port), 6881)) << "the swarm knows us";

    // The failing tracker backs off; opentracker keeps its own interval.
    auto ok_row = h.Row(url);
    Duration interval = *ok_row.NextAnnounceAt - *ok_row.LastResponseAt;
    EXPECT_GE(interval, 5min);
    EXPECT_LE(interval, 24h);
    auto bad_row = h.Row(failing.URL());
    Duration retry = *bad_row.NextAnnounceAt - h.clock->Now();
    EXPECT_GE(retry, 54s);
    EXPECT_LE(retry, 60s);
    const size_t failed_so_far = failing.Announces().size();
    h.clock->Advance(retry);
    ASSERT_TRUE(failing.WaitForAnnounces(failed_so_far + 1)) << "the retry";
    ASSERT_TRUE(h.WaitSettled(failing.URL(), "error")) << "the retry, " << h.Row(failing.URL()).Status;
    EXPECT_EQ(h.Row(url).LastResponseAt, ok_row.LastResponseAt) << "the other tracker is not asked early";

    // Its regular announce comes on its interval.
    h.clock->Advance(*ok_row.NextAnnounceAt - h.clock->Now());
    ASSERT_TRUE(testing::Eventually([&] { return h.Row(url).LastResponseAt > ok_row.LastResponseAt; }))
        << url << ": the regular announce, " << h.Row(url).Status;

    // "completed": opentracker counts us as a seeder from then on.
    h.source->Update([](auto& f) { f.left = 0; });
    h.source->Complete();
    ASSERT_TRUE(testing::Eventually([&] { return probe.Ask(other_port).seeders == 1; }))
        << url << ": completed, " << h.Row(url).Status;

    // "stopped" on Close, within the 3 s budget: the swarm forgets us.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.announcer->Close().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto after = probe.Ask(other_port);
    EXPECT_FALSE(Probe::Lists(after, 6881)) << url;
    EXPECT_EQ(after.seeders, 0) << url;
  }
}

}  // namespace
}  // namespace qorv::torrent
