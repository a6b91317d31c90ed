/*
 * Runs the tracker announcer against local HTTP trackers with scripted replies and checks which
 * events go out, when the next announce is due and what the status rows show. Schedules run on the
 * harness's fake clock: a test waits for the announce to arrive and for the row to settle, and
 * then advances the clock to make the next one due. Skipping either wait would race with the
 * announcer, which works beside the test. Slow replies and the limit on closing are measured in
 * real time instead. The splitting of tiers, which yields the URLs an announcer is given, is
 * tested first.
 */
#include "torrent/peers/tracker_announcer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/logger.h"
#include "torrent/peers/tracker_announcer_test_support.h"
#include "torrent/peers/tracker_split.h"
#include "torrent/support/fixture_tracker.h"

namespace qorv::torrent {
namespace {

using qorv::testing::BDict;
using qorv::testing::Bencode;
using qorv::testing::CompactPeer;
using qorv::testing::FixtureAnnounce;
using qorv::testing::FixtureHTTPReply;
using qorv::testing::FixtureTracker;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::AnnouncerHarness;
using testing::Eventually;
using namespace std::chrono_literals;

// The body is bencoded whatever the status, so an error status can be combined with any reply.
FixtureHTTPReply answer(BDict reply, int status = 200) {
  FixtureHTTPReply r;
  r.status = status;
  r.body = Bencode(std::move(reply));
  return r;
}

// Scripted answers: the fixture thread calls Next; the test sets them.
class Script {
 public:
  // Takes effect from the next announce. Tests let the current one settle first, so that it is
  // clear which script answered it.
  void Set(std::function<FixtureHTTPReply(const FixtureAnnounce&)> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  FixtureHTTPReply Next(const FixtureAnnounce& a) {
    // The script runs while the lock is held: Set waits for a running answer to finish, and a
    // script that called Set itself would deadlock.
    std::lock_guard lock(mu_);
    return fn_(a);
  }

 private:
  std::mutex mu_;
  // Returns one peer on purpose: an empty answer to a task without peers would shorten the next
  // delay from 30 to 5 minutes.
  std::function<FixtureHTTPReply(const FixtureAnnounce&)> fn_ = [](const FixtureAnnounce&) {
    return answer(BDict{{"interval", 1800}, {"peers", CompactPeer("10.0.0.1", 1)}});
  };
};

struct AnnouncerTest : ::testing::Test {
  AnnouncerTest() {
    tracker.OnHTTP([this](const FixtureAnnounce& a) { return script.Next(a); });
  }
  std::vector<int> events() const {
    std::vector<int> out;
    for (const auto& a : tracker.Announces()) out.push_back(a.event);
    return out;
  }
  Script script;  // before the tracker whose handler calls it
  FixtureTracker tracker;
  // Declared last and so destroyed first: an announcer still open at the end of a test can send
  // "stopped" while the tracker and the script exist.
  AnnouncerHarness h;
};

// Event numbers as the UDP tracker protocol defines them; the fixture reports HTTP announces with
// the same ones.
constexpr int kNone = 0, kCompleted = 1, kStarted = 2, kStopped = 3;

TEST(TrackerSplitTest, ManagedSchemesLeaveTheirTiers) {
  TrackerTiers tiers = {{" udp://a:1/announce ", "wss://w/", "HTTP://b/announce"},
                        {"udp://a:1/announce", "UDP://a:1/announce", "not a url", "http:///x"},
                        {"ws://x/", "ws://x/"},
                        {"udp6://[::1]:2", "https://c/announce"}};
  auto split = SplitManagedTrackerTiers(tiers);
  EXPECT_EQ(split.managed, (std::vector<std::string>{"udp://a:1/announce", "HTTP://b/announce", "UDP://a:1/announce",
                                                     "udp6://[::1]:2", "https://c/announce"}));
  EXPECT_EQ(split.remaining, (TrackerTiers{{"wss://w/"}, {"ws://x/", "ws://x/"}}));
  auto ws_only = SplitManagedTrackerTiers({{"wss://w/"}});
  EXPECT_TRUE(ws_only.managed.empty()) << "a task with WebSocket trackers only gets no announcer";
  AnnouncerHarness h;
  // An empty URL list gives a null announcer, so a caller has to check the pointer before using
  // it.
  EXPECT_EQ(TrackerAnnouncer::New(h.Config(ws_only.managed)), nullptr);
}

TEST_F(AnnouncerTest, StartedThenRegularAnnouncesThenStoppedWithTheLiveFigures) {
  h.Start({tracker.URL()});
  ASSERT_TRUE(h.announcer);
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  EXPECT_EQ(h.LastSleep(), minutes(30));
  auto row = h.Row(tracker.URL());
  EXPECT_EQ(row.PeersReturned, 1);
  // The next announce is counted from the response, not from the moment the request was sent.
  EXPECT_EQ(row.NextAnnounceAt, *row.LastResponseAt + minutes(30));
  EXPECT_EQ(h.source->Added().size(), 1u);

  h.clock->Advance(minutes(30));
  ASSERT_TRUE(tracker.WaitForAnnounces(2));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  // Changed only after the second announce has settled, so 777 can reach the tracker only through
  // "stopped".
  h.source->Update([](auto& f) { f.downloaded = 777; });
  EXPECT_TRUE(h.announcer->Close().has_value());
  EXPECT_EQ(events(), (std::vector<int>{kStarted, kNone, kStopped}));
  auto seen = tracker.Announces();
  EXPECT_EQ(seen.back().downloaded, 777) << "the stopped announce reads the torrent's figures";
  EXPECT_EQ(seen.front().key, seen.back().key) << "one key for the whole run";
  EXPECT_EQ(seen.front().numwant, 200);
}

TEST_F(AnnouncerTest, ATorrentCompleteAtStartNeverSendsCompleted) {
  // Completing before the start means there is no change to report during the run: the first event
  // is a plain "started".
  h.source->Complete();
  h.Start({tracker.URL()});
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  h.clock->Advance(minutes(30));
  ASSERT_TRUE(tracker.WaitForAnnounces(2));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  // Destruction closes synchronously, so "stopped" has been recorded by the time the events are
  // read.
  h.announcer.reset();  // closes
  EXPECT_EQ(events(), (std::vector<int>{kStarted, kNone, kStopped}));
}

TEST_F(AnnouncerTest, CompletionDuringTheRunIsAnnouncedOnce) {
  h.Start({tracker.URL()});
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  h.source->Complete();
  ASSERT_TRUE(tracker.WaitForAnnounces(2)) << "completed goes out at once";
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  // "completed" starts a fresh full interval; the advance below therefore brings exactly one
  // regular announce.
  EXPECT_EQ(h.LastSleep(), minutes(30));
  h.clock->Advance(minutes(30));
  ASSERT_TRUE(tracker.WaitForAnnounces(3));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  ASSERT_TRUE(h.announcer->Close().has_value());
  EXPECT_EQ(events(), (std::vector<int>{kStarted, kCompleted, kNone, kStopped}));
}

TEST_F(AnnouncerTest, CompletionBeforeStartedSucceededReplacesStarted) {
  script.Set([](const FixtureAnnounce&) { return answer(BDict{}, 503); });
  h.Start({tracker.URL()});
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "error"));
  Duration backoff = h.LastSleep();
  // The first back-off is 60 s, shortened by up to a tenth, hence 54 to 60 s.
  EXPECT_GE(backoff, seconds(54));
  EXPECT_LE(backoff, seconds(60));
  // The script must change before the completion, which triggers an announce at once and would
  // otherwise meet the 503.
  script.Set([](const FixtureAnnounce&) { return answer(BDict{{"interval", 1800}}); });
  h.source->Complete();
  ASSERT_TRUE(tracker.WaitForAnnounces(2)) << "the completion does not wait for the back-off";
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  h.announcer.reset();
  // No second "started" appears: as the first one failed, "completed" takes its place, and its
  // success is enough for "stopped" to be sent on closing.
  EXPECT_EQ(events(), (std::vector<int>{kStarted, kCompleted, kStopped}));
}

// "started" is still out when the torrent completes: "completed" follows at
// once whether the attempt succeeds or fails.
TEST_F(AnnouncerTest, CompletionWhileStartedIsInFlight) {
  for (int status : {200, 503}) {
    // Atomic because the handler runs on the fixture's thread. It is declared before the tracker,
    // so it outlives the handler that refers to it.
    std::atomic<int> calls{0};
    FixtureTracker slow;
    slow.OnHTTP([&](const FixtureAnnounce&) {
      bool first = calls++ == 0;
      // Only the first answer carries the status under test; later ones succeed, so the row can
      // settle on "success" in both rounds.
      FixtureHTTPReply r = answer(BDict{{"interval", 1800}}, first ? status : 200);
      if (first) r.delay = 500ms;  // long enough for the completion to happen meanwhile
      return r;
    });
    AnnouncerHarness hh;
    hh.Start({slow.URL()});
    ASSERT_TRUE(slow.WaitForAnnounces(1));
    // The tracker has the first announce but holds back its answer for 500 ms, so the completion
    // falls in between.
    hh.source->Complete();
    ASSERT_TRUE(slow.WaitForAnnounces(2)) << status;
    ASSERT_TRUE(hh.WaitSettled(slow.URL(), "success"));
    auto seen = slow.Announces();
    EXPECT_EQ(seen[0].event, kStarted);
    EXPECT_EQ(seen[1].event, kCompleted) << status;
  }
}

// Without peers the first delay is 5 minutes instead of the 30 asked for, but not less than the
// tracker's minimum: 900 s makes it 15 minutes. The second empty answer gets the full 30, so a
// swarm that stays empty is not asked at the short delay again and again.
TEST_F(AnnouncerTest, AnEmptyAnswerToAPeerlessTaskIsAskedAgainSoonOnce) {
  struct Case {
    BDict reply;
    Duration first, second;
  } cases[] = {
      {BDict{{"interval", 1800}}, minutes(5), minutes(30)},
      {BDict{{"interval", 1800}, {"min interval", 900}}, minutes(15), minutes(30)},
  };
  for (const auto& c : cases) {
    FixtureTracker t;
    t.OnHTTP([&](const FixtureAnnounce&) { return answer(c.reply); });
    AnnouncerHarness hh;
    hh.Start({t.URL()});
    ASSERT_TRUE(t.WaitForAnnounces(1));
    ASSERT_TRUE(hh.WaitSettled(t.URL(), "success"));
    EXPECT_EQ(hh.LastSleep(), c.first);
    hh.clock->Advance(c.first);
    ASSERT_TRUE(t.WaitForAnnounces(2));
    ASSERT_TRUE(hh.WaitSettled(t.URL(), "success"));
    EXPECT_EQ(hh.LastSleep(), c.second) << "one short delay until peers are seen again";
  }
  // With active peers there is no hurry.
  FixtureTracker t;
  t.OnHTTP([&](const FixtureAnnounce&) { return answer(BDict{{"interval", 1800}}); });
  AnnouncerHarness hh;
  // Active peers alone switch off the short delay; the answer is as empty as in the cases above.
  hh.source->SetActive(3);
  hh.Start({t.URL()});
  ASSERT_TRUE(t.WaitForAnnounces(1));
  ASSERT_TRUE(hh.WaitSettled(t.URL(), "success"));
  EXPECT_EQ(hh.LastSleep(), minutes(30));
}

TEST_F(AnnouncerTest, IntervalFloorsAndTheMinimumIntervalAfterFailures) {
  script.Set([](const FixtureAnnounce&) {
    // The interval of 10 s is below the minimum of 900 s, so the delay becomes 15 minutes. The
    // peer keeps the rule for empty answers out of this test.
    return answer(BDict{{"interval", 10}, {"min interval", 900}, {"peers", CompactPeer("10.0.0.1", 1)}});
  });
  h.Start({tracker.URL()});
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  EXPECT_EQ(h.LastSleep(), minutes(15));
  // This reply has no minimum interval, so the 15 minutes expected below must have been remembered
  // from the earlier success. The first back-off alone would be at most 60 s.
  script.Set([](const FixtureAnnounce&) { return answer(BDict{}, 500); });
  h.clock->Advance(minutes(15));
  ASSERT_TRUE(tracker.WaitForAnnounces(2));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "error"));
  EXPECT_EQ(h.LastSleep(), minutes(15)) << "the back-off is raised to the last minimum interval";
  auto row = h.Row(tracker.URL());
  EXPECT_EQ(row.PeersReturned, 1) << "a failure keeps the last success's figures";
}

TEST_F(AnnouncerTest, AFailingTrackerBacksOffWhileTheOthersKeepTheirSchedule) {
  FixtureTracker failing;
  // The status is 200 here: a "failure reason" in the body is enough to count as a failure.
  failing.OnHTTP([](const FixtureAnnounce&) { return answer(BDict{{"failure reason", "go away"}}); });
  // Has to exist before the start, or the first failure would be logged before anything captures
  // it.
  LogCapture log;
  const std::string bad = failing.URL("/announce?passkey=s3cret");
  h.Start({tracker.URL(), bad});
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  ASSERT_TRUE(failing.WaitForAnnounces(1));
  ASSERT_TRUE(h.WaitSettled(bad, "error"));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  Duration waited = Duration::zero();  // fake time
  // Upper bounds of the six back-offs; each may be up to a tenth shorter. Together they make 4080
  // s, or 3672 s at the shortest, which is why the fake time passed is at least 60 minutes.
  Duration steps[] = {seconds(60), seconds(120), seconds(300), seconds(600), seconds(1200), seconds(1800)};
  for (int failure = 1; failure <= 6; ++failure) {
    auto row = h.Row(bad);
    // Read from the row, because with two trackers the last sleep need not belong to the failing
    // one.
    Duration retry = *row.NextAnnounceAt - h.clock->Now();
    Duration step = steps[failure - 1];
    EXPECT_GE(retry, step - step / 10) << failure;
    EXPECT_LE(retry, step) << failure;
    h.clock->Advance(retry);
    waited += retry;
    // One more than the loop count, as the first failure came before the loop.
    ASSERT_TRUE(failing.WaitForAnnounces(failure + 1));
    ASSERT_TRUE(h.WaitSettled(bad, "error"));
  }
  // Meanwhile the good tracker was asked only on its own 30-minute
  // interval (which the jumps of the clock crossed once), never at the
  // other one's retries.
  EXPECT_GE(waited, minutes(60));
  ASSERT_TRUE(Eventually([&] { return h.Row(tracker.URL()).Status == "success"; }));
  auto good = h.Row(tracker.URL());
  EXPECT_EQ(*good.NextAnnounceAt - *good.LastResponseAt, minutes(30));
  // The first five jumps add up to between 34.2 and 38 minutes, so the fifth crosses the good
  // tracker's half hour and brings its second announce.
  EXPECT_EQ(tracker.Announces().size(), 2u);
  // The logged tracker is cut down to scheme, host and port. Path and query are left out because
  // the query can hold a passkey, which the loop below looks for in every captured line.
  EXPECT_TRUE(log.Contains("[BT Tracker] announce 失败，将退避重试: task=task-1 tracker=http://127.0.0.1:" +
                           std::to_string(failing.port()) + " failures=1 retry="));
  EXPECT_TRUE(log.Contains("reason=tracker_response"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(AnnouncerTest, ADueTrackerWaitsForAFreeSlotWithoutATimer) {
  auto limiter = std::make_shared<TrackerAnnounceLimiter>();
  // Takes all the slots under other names, so the tracker is due at once but cannot be asked.
  for (int i = 0; i < TrackerAnnounceLimiter::kMaxTotal; ++i) ASSERT_TRUE(limiter->TryAcquire("other" + std::to_string(i)));
  auto cfg = h.Config({tracker.URL()});
  cfg.limiter = limiter;
  h.announcer = TrackerAnnouncer::New(cfg);
  // Once the loop sleeps it has already tried for a slot, so the checks below do not run too
  // early.
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  EXPECT_GT(h.LastSleep(), std::chrono::hours(24 * 300)) << "no timer while waiting for a slot";
  EXPECT_EQ(tracker.Announces().size(), 0u);
  limiter->Release("other3");
  ASSERT_TRUE(tracker.WaitForAnnounces(1)) << "the first release of any slot wakes the loop";
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  // Polled, because the row may settle shortly before the slot is given back.
  EXPECT_TRUE(Eventually([&] { return limiter->Held(tracker.URL()) == 0; })) << "the slot went back";
}

// "stopped" is owed only to a tracker that was reached. Here no announce ever got a slot, so
// closing sends nothing, and the total shows that the slots held by others are left alone.
TEST_F(AnnouncerTest, CloseWithoutAnyGrantedSlotSendsNoStopped) {
  auto limiter = std::make_shared<TrackerAnnounceLimiter>();
  for (int i = 0; i < TrackerAnnounceLimiter::kMaxTotal; ++i) ASSERT_TRUE(limiter->TryAcquire("other" + std::to_string(i)));
  auto cfg = h.Config({tracker.URL()});
  cfg.limiter = limiter;
  h.announcer = TrackerAnnouncer::New(cfg);
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  EXPECT_TRUE(h.announcer->Close().has_value());
  EXPECT_EQ(tracker.Announces().size(), 0u);
  EXPECT_EQ(limiter->Total(), TrackerAnnounceLimiter::kMaxTotal);
}

TEST_F(AnnouncerTest, CloseGivesUpOnSilentTrackersAfterThreeSeconds) {
  h.Start({tracker.URL()});
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  // Set after "started" has succeeded, so only the "stopped" announce meets the silent tracker.
  script.Set([](const FixtureAnnounce&) {
    FixtureHTTPReply r;
    r.hang = true;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.announcer->Close().has_value());
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that closing does wait for an answer; the upper one leaves room for a
  // slow machine.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 6s);
  // The tracker did receive the event; only its reply was missing, and Close still reports
  // success.
  EXPECT_EQ(events().back(), kStopped);
}

TEST_F(AnnouncerTest, TrackersWithoutAClientShowErrorForTheRun) {
  // A UDP URL without a port cannot get a client; the others still run.
  const std::string broken = "udp://127.0.0.1/announce";
  // The broken URL comes first, so its failure is shown not to stop the one after it.
  h.Start({broken, tracker.URL()});
  ASSERT_TRUE(h.announcer);
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  EXPECT_EQ(h.Row(broken).Status, "error");
  // No next time means that no retry is planned: without a client, waiting would change nothing.
  EXPECT_FALSE(h.Row(broken).NextAnnounceAt.has_value());

  // A proxy that cannot be used leaves every tracker without one.
  AnnouncerHarness strict;
  LogCapture log;
  auto cfg = strict.Config({tracker.URL(), "https://t.example/announce"});
  cfg.proxy = SOCKS5ProxyConfig{"127.0.0.1", 0, "", ""};
  // A null announcer still leaves its mark: the rows are set to "error" before New returns, so the
  // reason for the missing trackers stays visible.
  EXPECT_EQ(TrackerAnnouncer::New(cfg), nullptr);
  for (const auto& r : strict.store->Snapshot(strict.rows)) {
    EXPECT_EQ(r.Status, "error");
    EXPECT_FALSE(r.NextAnnounceAt.has_value());
  }
  EXPECT_TRUE(log.Contains("[BT Tracker] 创建 announce 网络配置失败: task=task-1 err=SOCKS5 代理端口必须在 1 到 65535 之间"));
}

TEST_F(AnnouncerTest, OwnAddressIsNotHandedOnAndNumwantFollowsThePeerCap) {
  script.Set([](const FixtureAnnounce&) {
    return answer(BDict{{"interval", 1800},
                        {"peers", CompactPeer("127.0.0.1", 6881) + CompactPeer("192.0.2.10", 6881) +
                                      CompactPeer("127.0.0.1", 7000) + CompactPeer("10.9.9.9", 6881)}});
  });
  auto cfg = h.Config({tracker.URL()});
  cfg.local_addresses = [] { return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("192.0.2.10")}; };
  cfg.max_peer_connections = 5;
  // Five peers at a cap of five leave no room, hence the numwant of 0. Peers that the tracker
  // returns all the same are still handed on.
  h.source->Update([](auto& f) { f.peers = 5; });
  h.announcer = TrackerAnnouncer::New(cfg);
  ASSERT_TRUE(tracker.WaitForAnnounces(1));
  ASSERT_TRUE(h.WaitSettled(tracker.URL(), "success"));
  std::vector<std::string> added;
  for (const auto& p : h.source->Added())
    added.push_back(p.endpoint.address().to_string() + ":" + std::to_string(p.endpoint.port()));
  EXPECT_EQ(added, (std::vector<std::string>{"127.0.0.1:7000", "10.9.9.9:6881"}));
  // Counted after our own entries are removed: 2 of the 4 returned.
  EXPECT_EQ(h.Row(tracker.URL()).PeersReturned, 2);
  EXPECT_EQ(tracker.Announces()[0].numwant, 0) << "a task at its peer cap asks for none";
}

}  // namespace
}  // namespace qorv::torrent
