#include "torrent/engine/inspector_trackers.h"

#include <gtest/gtest.h>

#include "torrent/support/fixture_tracker.h"

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(InspectorTrackerCandidatesTest, Preparation) {
  const TrackerProtocolPolicy https_only{.TCP = true, .UDP = false, .HTTP = false, .HTTPS = true, .WS = false, .WSS = false};
  struct Case {
    std::string name;
    Strings global;
    const TrackerProtocolPolicy* policy;
    bool strict;
    Strings want;
  };
  const Case cases[] = {
      {"empty", {}, nullptr, false, {}},
      {"repeats and blanks", {"http://a/announce", "", "udp://b:1", "http://a/announce"}, nullptr, false,
       {"http://a/announce", "udp://b:1"}},
      {"https only", {"udp://b:1", "https://c/announce", "http://a/announce"}, &https_only, false, {"https://c/announce"}},
      {"strict proxy", {"udp://b:1", "wss://d/announce", "http://a/announce", "https://c/announce"}, nullptr, true,
       {"http://a/announce", "https://c/announce"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int shuffles = 0;
    auto got = PrepareInspectorGlobalTrackerCandidates(c.global, c.policy, c.strict, [&](Strings&) { shuffles++; });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(shuffles, c.global.empty() ? 0 : 1);
  }
  // The magnet's own trackers are never candidates.
  EXPECT_EQ(ExcludeTrackerTierURLs({"http://a/announce", "udp://b:1", " udp://c:1"}, {{" udp://b:1 "}, {""}}),
            (Strings{"http://a/announce", " udp://c:1"}));
  EXPECT_EQ(ExcludeTrackerTierURLs({"udp://b:1"}, {}), Strings{"udp://b:1"});
}

TEST(InspectorTrackerCandidatesTest, TiersBatchesAndSplit) {
  // The magnet's tiers first, the extra URLs not among them as one more
  // tier; the protocol policy filters the magnet's own trackers too.
  const TrackerProtocolPolicy no_udp{.TCP = true, .UDP = false};
  EXPECT_EQ(BuildInspectorTrackerTiers({{"udp://m:1"}, {"http://m/announce"}}, {"http://m/announce", "wss://g/x", ""},
                                       nullptr, false),
            (TrackerTiers{{"udp://m:1"}, {"http://m/announce"}, {"wss://g/x"}}));
  EXPECT_EQ(BuildInspectorTrackerTiers({{"udp://m:1"}, {"http://m/announce"}}, {"udp://g:1"}, &no_udp, false),
            (TrackerTiers{{"http://m/announce"}}));

  auto split = SplitInspectorGlobalTrackerBatch({"udp://g:1", "wss://w/announce", "not a url", "https://h/announce"});
  EXPECT_EQ(split.managed, (Strings{"udp://g:1", "https://h/announce"}));
  EXPECT_EQ(split.engine, (Strings{"wss://w/announce"}));

  // 40 candidates with a limit of 40: batches of 16, 16 and 8, then none.
  Strings candidates;
  for (int i = 0; i < 40; ++i) candidates.push_back("udp://t" + std::to_string(i) + ":1");
  std::vector<size_t> sizes;
  long cursor = -3;  // a negative cursor starts at 0
  while (auto b = NextInspectorTrackerBatch(candidates, cursor, std::min(40, kInspectorMaxBatch))) {
    sizes.push_back(b->urls.size());
    EXPECT_EQ(b->urls.front(), candidates[static_cast<size_t>(std::max(0L, cursor))]);
    cursor = static_cast<long>(b->cursor);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 16, 8}));
  EXPECT_FALSE(NextInspectorTrackerBatch(candidates, 0, 0));
}

TEST(InspectorEvidenceTest, RecordsCandidatesInTheOrderOfTheirFirstAnswer) {
  InspectorEvidenceRecord ev(3);
  const std::string v1 = "0123456789abcdef0123456789abcdef01234567";
  ev.Reset({"udp://a:1", " udp://b:1 ", "udp://c:1", "udp://d:1", "udp://e:1", ""}, {" " + std::string(v1.size(), 'A'), v1});
  auto ok = [](std::string url, std::string hash) { return TrackerStatusEvent{"tracker_announce_successful", hash, url}; };
  ev.Observe(ok("udp://c:1", ""));                          // no hash: counts
  ev.Observe({"tracker_announce_error", "", "udp://a:1"});  // not a success
  ev.Observe(ok("udp://a:1", "ffffffffffffffffffffffffffffffffffffffff"));  // another torrent
  ev.Observe(ok("udp://z:1", v1));                          // not a candidate
  ev.Observe(ok(" udp://b:1", std::string(v1.size(), 'a')));  // hash case and blanks ignored
  ev.Observe(ok("udp://c:1", v1));                          // once only
  ev.Observe(ok("udp://a:1", v1));
  ev.Observe(ok("udp://d:1", v1));  // beyond the limit of 3
  EXPECT_EQ(ev.Snapshot(), (Strings{"udp://c:1", "udp://b:1", "udp://a:1"}));
  ev.Reset({"udp://d:1"}, {});
  EXPECT_TRUE(ev.Snapshot().empty());
  ev.Observe(ok("udp://d:1", v1));  // no hashes known: any counts
  EXPECT_EQ(ev.Snapshot(), Strings{"udp://d:1"});
}

TEST(InspectorManagedBatchTest, AnnouncesStartedThenStoppedAndRecordsTheAnswer) {
  // One peer in the answer (compact IPv4 127.0.0.9:6881); declared before
  // the trackers, whose threads read it until they are destroyed.
  const std::string compact_peer("\x7f\x00\x00\x09\x1a\xe1", 6);
  qorv::testing::FixtureTracker answering, failing;
  answering.OnUDP([&](const qorv::testing::FixtureAnnounce&) {
    qorv::testing::FixtureUDPReply r;
    r.peers = compact_peer;
    return r;
  });
  failing.OnUDP([](const qorv::testing::FixtureAnnounce&) {
    qorv::testing::FixtureUDPReply r;
    r.kind = qorv::testing::FixtureUDPReply::Kind::kError;
    r.message = "not authorized";
    return r;
  });
  auto net = BuildTrackerNetwork(TrackerNetworkScope::New(), std::nullopt);
  ASSERT_TRUE(net);
  auto evidence = std::make_shared<InspectorEvidenceRecord>(0);
  const Strings urls = {failing.UDPURL(), answering.UDPURL(), "wss://w/announce"};
  evidence->Reset(urls, {});
  std::mutex mu;
  std::vector<TrackerPeer> peers;
  InspectorBatchTarget target;
  target.info_hash.fill(0xab);
  target.peer_id.fill('p');
  target.port = 6881;
  target.add_peers = [&](std::vector<TrackerPeer> got) {
    std::lock_guard lock(mu);
    peers.insert(peers.end(), got.begin(), got.end());
  };
  TrackerAnnounceLimiter limiter;
  auto batch = InspectorManagedTrackerBatch::Start(Context::Background(), urls, target, 5s, evidence, *net, &limiter);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(answering.WaitForAnnounces(2));
  ASSERT_TRUE(failing.WaitForAnnounces(1));
  batch->Close();
  EXPECT_EQ(limiter.Total(), 0);

  auto got = answering.Announces();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, 2);
  EXPECT_EQ(got[0].numwant, 200);
  EXPECT_EQ(got[0].left, -1);
  EXPECT_EQ(got[0].info_hash, std::string(20, '\xab'));
  EXPECT_EQ(got[0].port, 6881);
  EXPECT_EQ(got[1].event, 3);
  EXPECT_EQ(got[1].numwant, 0);
  EXPECT_EQ(got[1].key, got[0].key);
  // The failing tracker got no "stopped"; it never counts.
  auto failed = failing.Announces();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].event, 2);
  EXPECT_EQ(evidence->Snapshot(), Strings{answering.UDPURL()});
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].endpoint.address().to_string(), "127.0.0.9");
}

TEST(InspectorManagedBatchTest, RefusedURLsAndAClosedBatchAnnounceNothing) {
  qorv::testing::FixtureTracker tracker;
  auto net = BuildTrackerNetwork(TrackerNetworkScope::New(), std::nullopt);
  ASSERT_TRUE(net);
  InspectorBatchTarget target;
  // Nothing a tracker client accepts: no batch.
  EXPECT_FALSE(InspectorManagedTrackerBatch::Start(nullptr, {"wss://w/announce", "nope"}, target, 1s, nullptr, *net));
  EXPECT_FALSE(InspectorManagedTrackerBatch::Start(nullptr, {}, target, 1s, nullptr, *net));

  // A loopback tracker whose path is not an announce path is refused by
  // the tracker client's hop rules: a subscription list cannot aim the
  // inspector at local services.
  auto evidence = std::make_shared<InspectorEvidenceRecord>(0);
  evidence->Reset({tracker.URL("/admin")}, {});
  {
    TrackerAnnounceLimiter limiter;
    auto batch = InspectorManagedTrackerBatch::Start(nullptr, {tracker.URL("/admin")}, target, 2s, evidence, *net, &limiter);
    if (batch) batch->Close();
  }
  EXPECT_TRUE(tracker.Announces().empty());
  EXPECT_TRUE(evidence->Snapshot().empty());

  // Workers still waiting for the limiter when the batch closes stop
  // without announcing.
  TrackerAnnounceLimiter full;
  const std::string url = tracker.UDPURL();
  ASSERT_TRUE(full.TryAcquire(url));
  ASSERT_TRUE(full.TryAcquire(url));
  auto batch = InspectorManagedTrackerBatch::Start(nullptr, {url}, target, 2s, evidence, *net, &full);
  ASSERT_TRUE(batch);
  batch->Close();
  EXPECT_EQ(full.Held(url), 2);
  EXPECT_EQ(tracker.UDPDatagrams(), 0);
}

}  // namespace
}  // namespace qorv::torrent
