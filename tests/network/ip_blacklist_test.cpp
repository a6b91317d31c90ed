#include "network/ip_blacklist.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qorv::network {
namespace {

using std::chrono::seconds;

TEST(IPBlacklistTest, EntryLastsThirtySecondsFromLatestAdd) {
  auto clock = std::make_shared<FakeClock>();
  IPBlacklist list(clock);
  list.Add("10.0.0.1");
  EXPECT_TRUE(list.IsBlacklisted("10.0.0.1"));
  EXPECT_FALSE(list.IsBlacklisted("10.0.0.2"));

  clock->Advance(seconds(29));
  EXPECT_TRUE(list.IsBlacklisted("10.0.0.1"));
  clock->Advance(seconds(1));
  EXPECT_FALSE(list.IsBlacklisted("10.0.0.1"));

  // A repeated failure moves the expiry to now + 30 s.
  list.Add("10.0.0.1");
  clock->Advance(seconds(20));
  list.Add("10.0.0.1");
  clock->Advance(seconds(20));
  EXPECT_TRUE(list.IsBlacklisted("10.0.0.1"));
}

TEST(IPBlacklistTest, SweepDropsOnlyExpiredEntries) {
  auto clock = std::make_shared<FakeClock>();
  IPBlacklist list(clock);
  list.Add("10.0.0.1");
  clock->Advance(seconds(15));
  list.Add("::1");
  clock->Advance(seconds(16));  // the first expired 1 s ago, the second has 14 s left
  EXPECT_EQ(list.Size(), 2u);   // expired entries wait for the sweep
  list.Sweep();
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_TRUE(list.IsBlacklisted("::1"));
  EXPECT_FALSE(list.IsBlacklisted("10.0.0.1"));
}

// No thread sweeps the list: an Add does, once kSweepInterval has passed
// since the last sweep, so the list stays bounded by what was added within
// the last TTL plus one interval.
TEST(IPBlacklistTest, AnAddSweepsOnceTheIntervalHasPassed) {
  auto clock = std::make_shared<FakeClock>();
  IPBlacklist list(clock);
  list.Add("10.0.0.1");  // t=0, expires at 30
  clock->Advance(seconds(5));
  list.Add("10.0.0.2");  // t=5, expires at 35; 5 s since the last sweep: none
  EXPECT_EQ(list.Size(), 2u);
  clock->Advance(seconds(26));
  list.Add("10.0.0.3");  // t=31: sweeps the first
  EXPECT_EQ(list.Size(), 2u);
  EXPECT_FALSE(list.IsBlacklisted("10.0.0.1"));
  clock->Advance(seconds(5));
  list.Add("10.0.0.4");  // t=36: the second has expired, but the sweep is 5 s old
  EXPECT_EQ(list.Size(), 3u);
  EXPECT_FALSE(list.IsBlacklisted("10.0.0.2"));  // expired entries never count
  clock->Advance(seconds(5));
  list.Add("10.0.0.5");  // t=41: sweeps the second
  EXPECT_EQ(list.Size(), 3u);
  for (const char* ip : {"10.0.0.3", "10.0.0.4", "10.0.0.5"}) EXPECT_TRUE(list.IsBlacklisted(ip)) << ip;
}

TEST(IPBlacklistTest, ExactTextMatchAndEmptyIPIgnored) {
  IPBlacklist list(std::make_shared<FakeClock>());
  list.Add("");
  EXPECT_EQ(list.Size(), 0u);
  list.Add("2001:db8::1");
  EXPECT_FALSE(list.IsBlacklisted("2001:DB8::1"));
  EXPECT_FALSE(list.IsBlacklisted("[2001:db8::1]"));
  EXPECT_TRUE(list.IsBlacklisted("2001:db8::1"));
}

TEST(IPBlacklistTest, ProcessWideInstanceIsSharedAndConcurrentUseIsSafe) {
  IPBlacklist& a = GetBlacklist();
  EXPECT_EQ(&a, &GetBlacklist());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &a] {
      for (int i = 0; i < 500; ++i) {
        std::string ip = "198.51.100." + std::to_string((t * 500 + i) % 250);
        a.Add(ip);
        (void)a.IsBlacklisted(ip);
        if (i % 100 == 0) a.Sweep();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(a.IsBlacklisted("198.51.100.7"));
}

}  // namespace
}  // namespace qorv::network
