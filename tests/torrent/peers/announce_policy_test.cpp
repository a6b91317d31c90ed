/*
 * Checks how long to wait before the next announce to a tracker, after a success and after a
 * failure. A success uses the interval the tracker sent if it is within 1 second to 24 hours,
 * raised to a floor where needed. A failure picks a step by the failure count, shortens it by a
 * jitter computed from task, tracker URL and count, and raises the result to the last minimum
 * interval. Equal arguments give equal delays, so the tests can compare fixed values.
 */
#include "torrent/peers/announce_policy.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace qorv::torrent {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const TrackerAnnouncePolicy& kPolicy = kDefaultTrackerAnnouncePolicy;

// The floor is the larger of 5 minutes and a valid minimum interval, and the delay is the
// interval, or 30 minutes if that is invalid, raised to the floor. With 600 and 900 the floor is
// 15 minutes, so the 10 minutes asked for become 15.
TEST(TrackerAnnouncePolicyTest, SuccessfulDelayTakesTheIntervalWithinRangeAndTheFloor) {
  struct Case {
    int64_t interval, min_interval;
    Duration delay, floor;
  } cases[] = {
      {1800, 0, minutes(30), minutes(5)},
      {60, 0, minutes(5), minutes(5)},           // raised to the 5 min floor
      {10, 0, minutes(5), minutes(5)},
      {0, 0, minutes(30), minutes(5)},           // missing interval
      {-60, 0, minutes(30), minutes(5)},
      {86400, 0, hours(24), minutes(5)},         // the largest accepted interval, unchanged
      {86401, 0, minutes(30), minutes(5)},       // above 24 h: invalid, not capped
      {100000, 0, minutes(30), minutes(5)},
      {600, 900, minutes(15), minutes(15)},      // the minimum interval raises the floor
      {3600, 100000, minutes(60), minutes(5)},   // an out-of-range minimum interval is ignored
      {3600, -5, minutes(60), minutes(5)},
      {60, 120, minutes(5), minutes(5)},         // a minimum below 5 min leaves the floor
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), minutes(30), minutes(5)},
  };
  for (const auto& c : cases) {
    auto got = kPolicy.SuccessfulDelay(c.interval, c.min_interval);
    EXPECT_EQ(got.delay, c.delay) << c.interval << "/" << c.min_interval;
    EXPECT_EQ(got.floor, c.floor) << c.interval << "/" << c.min_interval;
  }
}

TEST(TrackerAnnouncePolicyTest, JitterMatchesTheWorkedExample) {
  // The expected values are nanoseconds: 60 s became about 54.148 s, within the 54 to 60 s that a
  // cut of at most a tenth allows.
  EXPECT_EQ(DeterministicTrackerJitter(seconds(60), "abc", "abc", 1), Duration(54148041058));
  EXPECT_EQ(DeterministicTrackerJitter(seconds(120), "abc", "abc", 2), Duration(114991913815));
  EXPECT_EQ(kPolicy.FailureDelay("abc", 1, "abc", false, Duration::zero()), Duration(54148041058));
}

TEST(TrackerAnnouncePolicyTest, JitterOfTinyAndEmptyBases) {
  EXPECT_EQ(DeterministicTrackerJitter(Duration::zero(), "t", "u", 1), Duration::zero());
  EXPECT_EQ(DeterministicTrackerJitter(Duration(-5), "t", "u", 1), Duration::zero());
  EXPECT_EQ(DeterministicTrackerJitter(Duration(9), "t", "u", 1), Duration(9));  // a tenth rounds to 0
}

TEST(TrackerAnnouncePolicyTest, FailureDelaysStayWithinTheirStepAndSpreadByTaskAndTracker) {
  struct Case {
    int failures;
    bool seeding;
    Duration step;
  } cases[] = {
      {0, false, seconds(60)},  {1, false, seconds(60)},   {2, false, seconds(120)},
      {3, false, seconds(300)}, {6, false, seconds(1800)}, {7, false, seconds(1800)},
      {50, false, seconds(1800)}, {6, true, seconds(1800)}, {7, true, seconds(3600)},
      {1000, true, seconds(3600)},
  };
  for (const auto& c : cases) {
    std::set<int64_t> seen;
    for (const char* task : {"task-1", "task-2", "task-3", "task-4"}) {
      for (const char* url : {"http://a/announce", "udp://b:80"}) {
        Duration d = kPolicy.FailureDelay(task, c.failures, url, c.seeding, Duration::zero());
        // The jitter only shortens a step, so the step itself is the upper bound: 300 s gives 270
        // to 300 s.
        EXPECT_GE(d, c.step - c.step / 10) << c.failures;
        EXPECT_LE(d, c.step) << c.failures;
        EXPECT_EQ(d, kPolicy.FailureDelay(task, c.failures, url, c.seeding, Duration::zero()));
        seen.insert(d.count());
      }
    }
    // Two different values among the eight pairs are enough, so a chance collision between some of
    // them does not fail the test.
    EXPECT_GT(seen.size(), 1u) << "every task and tracker got the same delay at " << c.failures;
  }
  // A failure count of 0 is the first failure, jitter included.
  EXPECT_EQ(kPolicy.FailureDelay("t", 0, "u", false, Duration::zero()),
            kPolicy.FailureDelay("t", 1, "u", false, Duration::zero()));
}

TEST(TrackerAnnouncePolicyTest, FailureDelayIsRaisedToTheLastMinimumInterval) {
  EXPECT_EQ(kPolicy.FailureDelay("t", 1, "u", false, minutes(15)), minutes(15));
  // After six failures the step is 1800 s, at least 1620 s (27 minutes) with jitter, so a 15
  // minute minimum changes nothing.
  EXPECT_EQ(kPolicy.FailureDelay("t", 6, "u", false, minutes(15)),
            kPolicy.FailureDelay("t", 6, "u", false, Duration::zero()));
}

// Values outside 1 to 86400 s give no value rather than the nearest bound. The last case is
// 9223372037 s, which times 1000000000 no longer fits int64_t.
TEST(TrackerAnnouncePolicyTest, ValidServerDurationBounds) {
  struct Case {
    int64_t seconds;
    std::optional<Duration> want;
  } cases[] = {
      {1, seconds(1)},
      {86400, hours(24)},
      {0, std::nullopt},
      {-1, std::nullopt},
      {86401, std::nullopt},
      {std::numeric_limits<int64_t>::max() / 1000000000 + 1, std::nullopt},  // would overflow in nanoseconds
  };
  for (const auto& c : cases) EXPECT_EQ(kPolicy.ValidServerDuration(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace qorv::torrent
