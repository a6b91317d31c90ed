/*
 * Checks the arithmetic that divides one rate limit among sessions, and the meter that turns
 * running byte counters into rates. The split is tested on tables of used rate, current share and
 * a waiting flag, where the parts must add up to the limit exactly. The meter is fed samples with
 * explicit times, so no test sleeps or depends on the clock.
 */
#include "torrent/engine/rate_share.h"

#include <numeric>

#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kShareMiB = 1 << 20;

// The int64_t start value sets the type of the sum; a plain 0 would add up in int.
int64_t shareSum(const std::vector<int64_t>& v) { return std::accumulate(v.begin(), v.end(), int64_t{0}); }

TEST(RateShareTest, SharesFollowDemandAndAlwaysAddUpToTheLimit) {
  const int64_t limit = 2 * kShareMiB;
  const int64_t floor = limit / kRateShareFloorDivisor;
  // A session using nearly its whole share counts as held by the limit. One well below it is
  // expected to get 115% of its rate plus the floor: 262144 B/s gives 301465 plus the floor. If
  // none is held, what remains is halved, and the -1 entry follows from the exact sum.
  struct Case {
    std::string name;
    std::vector<RateShareDemand> sessions;
    std::vector<int64_t> want;  // -1: not checked exactly
  } cases[] = {
      {"both use their share: equal parts", {{kShareMiB - 1000, kShareMiB}, {kShareMiB - 5000, kShareMiB}}, {kShareMiB, kShareMiB}},
      {"one idle: the other takes all but the floor", {{0, kShareMiB}, {kShareMiB, kShareMiB}}, {floor, limit - floor}},
      {"one held back by its peers keeps its rate and room",
       {{kShareMiB / 4, kShareMiB}, {kShareMiB, kShareMiB}},
       {kShareMiB / 4 * 115 / 100 + floor, limit - (kShareMiB / 4 * 115 / 100 + floor)}},
      {"nobody uses its share: the rest spread equally",
       {{0, kShareMiB}, {100'000, kShareMiB}},
       {floor + (limit - floor - (115'000 + floor)) / 2, -1}},
      {"starting from the floor wins an equal part", {{floor, floor}, {limit - floor, limit - floor}}, {kShareMiB, kShareMiB}},
      {"peers waiting for the limiter count as held by it",
       {{kShareMiB / 2, kShareMiB, true}, {kShareMiB, kShareMiB}},
       {kShareMiB, kShareMiB}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> got = ShareRateLimit(limit, c.sessions);
    ASSERT_EQ(got.size(), c.sessions.size()) << c.name;
    EXPECT_EQ(shareSum(got), limit) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.want[i] >= 0) {
        // The tolerance of 2 absorbs integer rounding in single shares; the sum above has none.
        EXPECT_NEAR(got[i], c.want[i], 2) << c.name << " session " << i;
      }
      EXPECT_GE(got[i], floor - 1) << c.name << " session " << i;
    }
  }
}

TEST(RateShareTest, HeldBackSessionsNeverCrowdOutOneTheLimitHolds) {
  // Three sessions held back near their shares would want more than the
  // limit; the one the limit holds still keeps its floor.
  const int64_t limit = 3 * kShareMiB;
  // By the 115% rule the first two would ask for 1725000 plus a floor each, at least 3450000
  // against a limit of 3145728. The third uses its full share and must not pay for that.
  std::vector<RateShareDemand> s = {{1'500'000, 1'700'000}, {1'500'000, 1'700'000}, {400'000, 400'000}};
  std::vector<int64_t> got = ShareRateLimit(limit, s);
  EXPECT_EQ(shareSum(got), limit);
  EXPECT_GE(got[2], limit / kRateShareFloorDivisor);
}

TEST(RateShareTest, LoneOrUnlimitedSessionsAndRescaling) {
  EXPECT_TRUE(ShareRateLimit(kShareMiB, {}).empty());
  std::vector<RateShareDemand> one = {{5, 7}};
  EXPECT_EQ(ShareRateLimit(kShareMiB, one), std::vector<int64_t>{kShareMiB});
  std::vector<RateShareDemand> two = {{5, 0}, {7, 0}};
  // A limit of 0 means unlimited, and the shares are then 0 as well instead of a division of
  // nothing.
  EXPECT_EQ(ShareRateLimit(0, two), (std::vector<int64_t>{0, 0}));
  // The odd byte goes to the first session, which keeps the sum at 7.
  EXPECT_EQ(EqualRateShares(7, 2), (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(EqualRateShares(0, 2), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(ScaleRateShares({300, 100}, 400, 800), (std::vector<int64_t>{600, 200}));
  // Old shares of zero give no proportion to scale by, so the new limit is split equally.
  EXPECT_EQ(ScaleRateShares({0, 0}, 0, 800), (std::vector<int64_t>{400, 400}));
  EXPECT_EQ(ScaleRateShares({600, 200}, 800, 0), (std::vector<int64_t>{0, 0}));
}

TEST(SessionRateMeterTest, RatesOverTheLastSecondsAndWaitingPeers) {
  SessionRateMeter m;
  EXPECT_FALSE(m.Take()) << "no sample";
  m.Record(1000, 500, 0, 0, 1s);
  // A rate needs two samples, and Take yields a result once per new sample.
  EXPECT_FALSE(m.Take()) << "one sample is only a base";
  EXPECT_FALSE(m.Take()) << "nothing newer";
  // Rates span up to three seconds. At 4s the base is the 1s sample: (4000 - 1000) / 3 = 1000. At
  // 5s it is the 2s sample: (4000 - 3000) / 3 = 333. At 6s the counters have dropped below their
  // base, which must read as 0 and not as a negative rate.
  struct Step {
    int64_t received, sent, down_queue;
    std::chrono::seconds at;
    int64_t want_down, want_up;
    bool want_waiting;
  } steps[] = {
      {3000, 1500, 0, 2s, 2000, 1000, false},
      {4000, 1500, 1, 3s, 1500, 500, true},   // peers wait for the limiter
      {4000, 1500, 0, 4s, 1000, 333, true},   // one sample of the last two still shows them
      {4000, 1500, 0, 5s, 333, 0, false},     // the window moved past the first sample
      {10, 10, 0, 6s, 0, 0, false},           // counters of a new session read as nothing moved
  };
  for (const auto& s : steps) {
    m.Record(s.received, s.sent, s.down_queue, 0, s.at);
    auto r = m.Take();
    ASSERT_TRUE(r) << s.at.count();
    EXPECT_EQ(r->download, s.want_down) << s.at.count();
    EXPECT_EQ(r->upload, s.want_up) << s.at.count();
    EXPECT_EQ(r->download_waiting, s.want_waiting) << s.at.count();
    EXPECT_FALSE(r->upload_waiting);
    EXPECT_FALSE(m.Take()) << "nothing newer";
  }
}

}  // namespace
}  // namespace qorv::torrent
