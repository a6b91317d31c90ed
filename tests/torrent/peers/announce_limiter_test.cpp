/*
 * Checks the limiter that caps how many tracker announces run at once, in total and per URL. A
 * caller takes a slot with TryAcquire, TryAcquireOrChanged or Acquire and gives it back with
 * Release under the same URL text, while Held and Total show the counts. Several tests fill the
 * limiter first, so that the next attempt is refused or has to wait, then release a slot and check
 * who can take it.
 */
#include "torrent/peers/announce_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // upper bound of every wait for an event

// Fills the limiter: two slots of "a" and the rest of the total on other URLs.
void fill(TrackerAnnounceLimiter& l) {
  ASSERT_TRUE(l.TryAcquire("a"));
  ASSERT_TRUE(l.TryAcquire("a"));
  // Starts at 2 because "a" already holds two slots; with a total cap of 16 this adds u2 to u15,
  // one slot each.
  for (int i = 2; i < TrackerAnnounceLimiter::kMaxTotal; ++i) ASSERT_TRUE(l.TryAcquire("u" + std::to_string(i)));
}

TEST(TrackerAnnounceLimiterTest, TotalAndPerURLCaps) {
  TrackerAnnounceLimiter l;
  ASSERT_TRUE(l.TryAcquire("a"));
  ASSERT_TRUE(l.TryAcquire("a"));
  EXPECT_FALSE(l.TryAcquire("a")) << "a third announce to one URL waits while the total is far from full";
  EXPECT_TRUE(l.TryAcquire("A")) << "keys are exact texts: \"A\" is another URL";
  EXPECT_EQ(l.Held("A"), 1);
  l.Release("A");
  for (int i = 2; i < TrackerAnnounceLimiter::kMaxTotal; ++i) ASSERT_TRUE(l.TryAcquire("u" + std::to_string(i)));
  EXPECT_EQ(l.Total(), TrackerAnnounceLimiter::kMaxTotal);
  EXPECT_FALSE(l.TryAcquire("new")) << "a 17th announce waits even for a new URL";
  l.Release("a");
  EXPECT_EQ(l.Held("a"), 1);
  EXPECT_TRUE(l.TryAcquire("new"));
}

TEST(TrackerAnnounceLimiterTest, EveryReleaseEndsTheSignalOfEveryRefusedAttempt) {
  TrackerAnnounceLimiter l;
  fill(l);
  auto per_url = l.TryAcquireOrChanged("a");   // refused by the per-URL cap
  auto total = l.TryAcquireOrChanged("fresh");  // refused by the total
  ASSERT_FALSE(per_url.granted);
  ASSERT_FALSE(total.granted);
  ASSERT_TRUE(per_url.changed && total.changed);
  EXPECT_FALSE(per_url.changed->Done());
  l.Release("u5");  // a release of any URL
  EXPECT_TRUE(per_url.changed->Done());
  EXPECT_TRUE(total.changed->Done());
  // The total is now 15, but "a" still holds two, so its own cap refuses it while "fresh" below
  // gets the freed slot.
  auto again = l.TryAcquireOrChanged("a");
  ASSERT_FALSE(again.granted) << "the freed slot is not one of \"a\"'s";
  EXPECT_FALSE(again.changed->Done()) << "a fresh signal replaces the fired one";
  EXPECT_TRUE(l.TryAcquire("fresh"));
}

TEST(TrackerAnnounceLimiterTest, AcquireWaitsForARelease) {
  TrackerAnnounceLimiter l;
  fill(l);
  // The outcome does not depend on when the waiter starts: "a" is refused until one of its own
  // slots comes back, and then goes from one held slot to two again.
  auto waiter = std::async(std::launch::async, [&] { return l.Acquire(Context::Background(), "a"); });
  l.Release("u3");  // wakes the waiter, who is still refused: "a" holds two
  l.Release("a");
  ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(l.Held("a"), 2);
}

TEST(TrackerAnnounceLimiterTest, AcquireGivesUpWhenItsContextEnds) {
  TrackerAnnounceLimiter l;
  fill(l);
  auto ctx = Context::WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&] { return l.Acquire(ctx, "a"); });
  ctx->Cancel();
  ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(l.Total(), TrackerAnnounceLimiter::kMaxTotal);
  EXPECT_EQ(l.Held("a"), 2);
}

TEST(TrackerAnnounceLimiterTest, AFreeSlotIsGrantedToAnEndedContext) {
  TrackerAnnounceLimiter l;
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  // Ending the context cuts a wait short but does not veto a slot that can be granted at once.
  EXPECT_TRUE(l.Acquire(ctx, "a"));
  EXPECT_EQ(l.Held("a"), 1);
}

// Many announcers at once never exceed either cap (and race cleanly under
// the thread sanitizer).
TEST(TrackerAnnounceLimiterTest, ConcurrentAnnouncersRespectBothCaps) {
  TrackerAnnounceLimiter l;
  // 12 URLs at 2 each would allow 24 at once: the total cap must bite.
  constexpr int kThreads = 24, kRounds = 200, kURLs = 12;
  std::atomic<int> total{0}, max_total{0};
  std::atomic<int> per_url[kURLs] = {};
  std::atomic<bool> over_per_url{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // 7 and 12 share no factor, so for any one value of r two threads map to each URL: threads
        // 0 and 12 both start with url0.
        int u = (t * 7 + r) % kURLs;
        std::string url = "url" + std::to_string(u);
        ASSERT_TRUE(l.Acquire(Context::Background(), url));
        int now = ++total;
        int prev = max_total.load();
        // A failed exchange reloads prev, so the loop ends once this count is stored or a peak at
        // least as high is already there.
        while (now > prev && !max_total.compare_exchange_weak(prev, now)) {
        }
        // Counted after Acquire and uncounted before Release, so the counters never exceed the
        // slots really held and a reading above a cap is a true violation.
        if (++per_url[u] > TrackerAnnounceLimiter::kMaxPerURL) over_per_url = true;
        --per_url[u];
        --total;
        l.Release(url);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(max_total.load(), TrackerAnnounceLimiter::kMaxTotal);
  EXPECT_FALSE(over_per_url.load());
  EXPECT_EQ(l.Total(), 0);
}

}  // namespace
}  // namespace qorv::torrent
