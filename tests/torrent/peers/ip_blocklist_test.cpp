/*
 * Drives the live blocklist through its states: off, loaded and unavailable. A list file is first
 * turned into a prepared value, which Replace installs, while SetUnavailable installs a state that
 * blocks every address. Lookup answers from the installed list and counts hits, Current hands out
 * a snapshot for readers and for the engine's filter, and ReadyFor compares a configured path with
 * what is installed. The tests check that these views agree with each other after each kind of
 * install.
 */
#include "torrent/peers/ip_blocklist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time_format.h"
#include "support/temp_dir.h"

namespace qorv::torrent {
namespace {

namespace ip = boost::asio::ip;

// A bad literal makes make_address throw, which fails the test at once.
ip::address a(const char* text) { return ip::make_address(text); }

class IPBlocklistTest : public ::testing::Test {
 protected:
  // If loading fails, the test is marked as failed and an empty prepared value comes back, which
  // Replace ignores, so the rest of the test runs against the list installed before.
  PreparedIPBlocklist prepare(const std::string& content, const std::string& name = "list.txt") {
    dir_.Write(name, content);
    auto r = PrepareIPBlocklist(dir_.File(name), clock_);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(PreparedIPBlocklist{});
  }

  qorv::testing::TempDir dir_;
  // 1,700,000,000 s plus 123.4 ms. The stats test expects this as 22:13:20.1234Z, with the
  // trailing zeros of the fraction dropped.
  FakeClock clock_{WallTime(std::chrono::nanoseconds(1'700'000'000'123'400'000LL))};
  IPBlocklist list_;
};

TEST_F(IPBlocklistTest, StartsOffAndBlocksNothing) {
  EXPECT_FALSE(list_.Lookup(a("1.2.3.4")).has_value());
  // A blank setting means that no list is wanted, which agrees with the initial state. A real path
  // does not agree until that file has been installed.
  EXPECT_TRUE(list_.ReadyFor(""));
  EXPECT_TRUE(list_.ReadyFor("   "));
  EXPECT_EQ(list_.ReadyFor(dir_.File("x")).error().Message(), "BT IP blocklist 设置与已加载规则不一致");
  EXPECT_EQ(ToJson(list_.Stats()).dump(),
            R"({"enabled":false,"loaded":false,"rule_count":0,"hit_count":0,"source_size":0})");
}

TEST_F(IPBlocklistTest, LoadedListMatchesCountsAndReportsStats) {
  list_.Replace(prepare("Lab:10.0.0.0-10.0.0.255\n2001:db8::/32\n"));
  auto hit = list_.Lookup(a("10.0.0.7"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->description, "Lab");
  EXPECT_TRUE(list_.Lookup(a("::ffff:10.0.0.8")).has_value());  // the mapped form is the same address
  EXPECT_TRUE(list_.Lookup(a("2001:db8:1::1")).has_value());
  EXPECT_FALSE(list_.Lookup(a("10.0.1.0")).has_value());
  // The first four bytes would match the list, so this shows that a wrong length is refused and
  // not cut down to 10.0.0.7.
  const uint8_t odd[5] = {10, 0, 0, 7, 0};
  EXPECT_FALSE(list_.Lookup(std::span<const uint8_t>(odd)).has_value());
  EXPECT_EQ(list_.NumRanges(), 2);

  EXPECT_EQ(ToJson(list_.Stats()).dump(),
            fmt::format(R"({{"enabled":true,"loaded":true,"configured_path":"{}","rule_count":2,"hit_count":3,)"
                        R"("source_size":38,"loaded_at":"2023-11-14T22:13:20.1234Z"}})",
                        dir_.File("list.txt")));
  EXPECT_TRUE(list_.ReadyFor(dir_.File("list.txt")));
  // Blanks around the path are trimmed, and "/./sub/.." is folded away as text, since this test
  // creates no directory of that name.
  EXPECT_TRUE(list_.ReadyFor(" " + dir_.path() + "/./sub/../list.txt "));
  EXPECT_EQ(list_.ReadyFor(dir_.File("other.txt")).error().Message(), "BT IP blocklist 设置与已加载规则不一致");
  EXPECT_EQ(list_.ReadyFor("").error().Message(), "BT IP blocklist 设置与已加载规则不一致");
}

TEST_F(IPBlocklistTest, RelativeAndAbsolutePathsOfOneFileAreTheSamePath) {
  list_.Replace(prepare("1.2.3.4\n"));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  // Climb from the working directory to the root, then down to the file.
  std::string relative = ".";
  // One "/.." for each slash is enough to reach the root: "/a/b" has two slashes and gives
  // "./../..". A step too many does no harm, as the parent of the root is the root.
  for (char c : std::string_view(cwd)) {
    if (c == '/') relative += "/..";
  }
  // The path from File must be absolute here, so that its leading slash joins it to the climb.
  relative += dir_.File("list.txt");
  EXPECT_TRUE(list_.ReadyFor(relative)) << relative;
}

TEST_F(IPBlocklistTest, UnavailableListBlocksEveryAddressAndFailsReadiness) {
  list_.Replace(prepare("1.2.3.4\n"));
  list_.Lookup(a("1.2.3.4"));
  list_.SetUnavailable(dir_.File("gone.txt"), Error::New("打开 BT IP blocklist 失败: gone"));
  for (const char* text : {"8.8.8.8", "::1", "2001:db8::9", "0.0.0.0"}) {
    auto hit = list_.Lookup(a(text));
    ASSERT_TRUE(hit.has_value()) << text;
    EXPECT_EQ(hit->description, kUnavailableRangeDescription);
    // No rule lies behind this hit, so the range reported with it is a single address.
    EXPECT_EQ(hit->first, hit->last);
  }
  IPBlocklistStats s = list_.Stats();
  // Enabled without loaded means that a list is wanted but cannot be used. Peers are then refused,
  // not let through unchecked.
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.Loaded);
  EXPECT_EQ(s.HitCount, 4u);  // the earlier list's hit is gone with it
  EXPECT_EQ(s.RuleCount, 0);
  EXPECT_TRUE(s.LoadedAt.empty());
  EXPECT_EQ(s.LastError, "打开 BT IP blocklist 失败: gone");
  // The load error is given only for the path that failed to load; another path gets the mismatch
  // message, even one that was installed earlier.
  EXPECT_EQ(list_.ReadyFor(dir_.File("gone.txt")).error().Message(),
            "BT IP blocklist 加载失败: 打开 BT IP blocklist 失败: gone");
  EXPECT_EQ(list_.ReadyFor(dir_.File("list.txt")).error().Message(), "BT IP blocklist 设置与已加载规则不一致");

  // No error: nothing changes. An empty path prepared and installed: off.
  list_.SetUnavailable("x", Error());
  EXPECT_EQ(list_.Stats().LastError, "打开 BT IP blocklist 失败: gone");
  // The value prepared for an empty path does get installed and lifts the block on all addresses.
  // A default-made PreparedIPBlocklist is ignored instead.
  list_.Replace(*PrepareIPBlocklist(""));
  EXPECT_FALSE(list_.Lookup(a("8.8.8.8")).has_value());
  EXPECT_TRUE(list_.ReadyFor(""));
}

// A working directory that no longer exists: relative paths cannot be made
// absolute.
TEST_F(IPBlocklistTest, PathThatCannotBeMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string gone = dir_.File("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Linux lets a process remove its own working directory; getcwd then fails with ENOENT, which
  // gives the message expected below.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  // Until the chdir back, results are stored and not checked. A failed ASSERT here would leave the
  // process in the removed directory, which the tests after this one share.
  auto prepared = PrepareIPBlocklist("rel.txt");
  Status ready = list_.ReadyFor("rel.txt");
  list_.SetUnavailable(" rel.txt ", Error::New("load failed"));
  ASSERT_EQ(::chdir(cwd), 0);

  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(), "解析 BT IP blocklist 路径失败: getwd: No such file or directory");
  EXPECT_EQ(ready.error().Message(), prepared.error().Message());
  IPBlocklistStats s = list_.Stats();
  // With no absolute path to keep, the trimmed setting is stored, and the path error is added
  // below the load error on a line of its own.
  EXPECT_EQ(s.ConfiguredPath, "rel.txt");
  EXPECT_EQ(s.LastError, "load failed\n解析 BT IP blocklist 路径失败: getwd: No such file or directory");
  EXPECT_TRUE(list_.Lookup(a("1.1.1.1")).has_value());
}

TEST_F(IPBlocklistTest, EveryInstallCountsFromZero) {
  PreparedIPBlocklist prepared = prepare("1.2.3.4\n");
  list_.Replace(prepared);
  list_.Lookup(a("1.2.3.4"));
  list_.Lookup(a("1.2.3.4"));
  EXPECT_EQ(list_.Stats().HitCount, 2u);
  // The same prepared value goes in a second time. The hit count must belong to the install and
  // not to that value, or it would still read 2.
  list_.Replace(prepared);
  EXPECT_EQ(list_.Stats().HitCount, 0u);
  list_.Replace(PreparedIPBlocklist{});  // nothing to install
  // The earlier list must survive the empty value; taking it as "off" would end the blocking
  // without notice.
  EXPECT_EQ(list_.NumRanges(), 1);
}

TEST_F(IPBlocklistTest, ListenersSeeEveryInstallInOrder) {
  std::vector<size_t> seen;
  // The listener gets the snapshot just installed: 2 rules for the loaded list, then 0 for the
  // unavailable one, which blocks everything without holding a rule. The third install comes after
  // the removal and leaves no entry.
  int id = list_.AddChangeListener([&](const IPBlocklistSnapshotPtr& s) { seen.push_back(s->RuleCount()); });
  list_.Replace(prepare("1.2.3.4\n5.6.7.8\n"));
  list_.SetUnavailable(dir_.File("list.txt"), Error::New("bad"));
  list_.RemoveChangeListener(id);
  list_.Replace(prepare("1.2.3.4\n"));
  EXPECT_EQ(seen, (std::vector<size_t>{2, 0}));
}

TEST_F(IPBlocklistTest, ReadersNeverSeeAHalfInstalledList) {
  PreparedIPBlocklist even = prepare("1.0.0.0-1.0.0.255\n2.0.0.0-2.0.0.255\n", "even.txt");
  PreparedIPBlocklist odd = prepare("3.0.0.0-3.0.0.255\n", "odd.txt");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // All questions of one round go to one snapshot. Separate calls on list_ could fall on
        // both sides of an install and give a mixed answer that is no error.
        auto s = list_.Current();
        const size_t n = s->RuleCount();
        const bool one = s->Find(*detail::parseBlocklistAddress("1.0.0.1")).has_value();
        const bool three = s->Find(*detail::parseBlocklistAddress("3.0.0.1")).has_value();
        if (!((n == 2 && one && !three) || (n == 1 && three && !one) || n == 0)) ++bad;
        // This puts hit counting into the race with Replace. The answer is not checked, as either
        // list may be installed at that moment.
        list_.Lookup(a("3.0.0.9"));
      }
    });
  }
  for (int i = 0; i < 2000; ++i) list_.Replace(i % 2 ? odd : even);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

// The engine's filter agrees with Lookup for every form of an address.
TEST_F(IPBlocklistTest, EngineFilterBlocksV4V6AndMappedForms) {
  list_.Replace(prepare("10.0.0.0/24\n2001:db8::/32\n::ffff:192.168.0.0-::ffff:192.168.0.9\n"));
  const ip::address gateway = a("10.0.0.77");
  lt::ip_filter f = ToIPFilter(*list_.Current(), std::span<const ip::address>(&gateway, 1));
  struct Case {
    const char* address;
    bool blocked;
  } cases[] = {
      {"10.0.0.1", true},           {"::ffff:10.0.0.1", true},    {"10.0.1.1", false},
      {"::ffff:10.0.1.1", false},   {"2001:db8::1", true},         {"2001:db9::1", false},
      {"192.168.0.9", true},        {"::ffff:192.168.0.10", false},
      // The gateway stays reachable in both forms.
      {"10.0.0.77", false},         {"::ffff:10.0.0.77", false},
  };
  for (const auto& c : cases) {
    // access returns flags, and 0 means that the engine may connect.
    EXPECT_EQ(f.access(a(c.address)), c.blocked ? std::uint32_t(lt::ip_filter::blocked) : 0u) << c.address;
    // The gateway exception is given to the filter alone, so for these two rows Lookup and the
    // filter differ.
    if (std::string_view(c.address) != "10.0.0.77" && std::string_view(c.address) != "::ffff:10.0.0.77") {
      EXPECT_EQ(list_.Lookup(a(c.address)).has_value(), c.blocked) << c.address;
    }
  }
}

TEST_F(IPBlocklistTest, EngineFilterOfAnIPv6RangeAroundTheMappedBlockBlocksIPv4) {
  list_.Replace(prepare("::fffe:0:0-::1:0:0:0\n"));
  lt::ip_filter f = ToIPFilter(*list_.Current(), {});
  for (const char* text : {"8.8.8.8", "::ffff:8.8.8.8", "::fffe:0:1", "::1:0:0:0"}) {
    EXPECT_EQ(f.access(a(text)), lt::ip_filter::blocked) << text;
    EXPECT_TRUE(list_.Lookup(a(text)).has_value()) << text;
  }
  EXPECT_EQ(f.access(a("::2:0:0:0")), 0u);
}

TEST_F(IPBlocklistTest, EngineFilterOfAnUnavailableListBlocksAllButTheGateway) {
  list_.SetUnavailable(dir_.File("list.txt"), Error::New("bad"));
  // The exception is given in plain form, yet the mapped form of the same address must pass as
  // well.
  const ip::address gateway = a("127.0.0.9");
  lt::ip_filter f = ToIPFilter(*list_.Current(), std::span<const ip::address>(&gateway, 1));
  for (const char* text : {"1.2.3.4", "::1", "::ffff:8.8.8.8", "255.255.255.255", "ffff::1"}) {
    EXPECT_EQ(f.access(a(text)), lt::ip_filter::blocked) << text;
  }
  EXPECT_EQ(f.access(a("127.0.0.9")), 0u);
  EXPECT_EQ(f.access(a("::ffff:127.0.0.9")), 0u);
  // A list that was never set is off, not unavailable, so its filter blocks nothing.
  EXPECT_EQ(ToIPFilter(*IPBlocklist().Current(), {}).access(a("1.2.3.4")), 0u);
}

}  // namespace
}  // namespace qorv::torrent
