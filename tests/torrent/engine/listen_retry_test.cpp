/*
 * Tests how a listen port is drawn and when a failed start is tried again on another one.
 * NextUnusedListenRetryPort takes a port from a source and keeps a set of used ones;
 * RunWithListenRetry feeds such ports to an attempt callback. Scripted sources replace the random
 * one, so the ports tried can be compared exactly.
 */
#include "torrent/engine/listen_retry.h"

#include <deque>

#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

// A port source that hands out the given ports in order, then fails.
ListenPortSource portsFrom(std::deque<int> ports) {
  // The queue lives inside the lambda, which must be mutable to pop from it; a copy of the source
  // would replay the ports left at the time of copying.
  return [ports = std::move(ports)]() mutable -> Result<int> {
    if (ports.empty()) return Fail(Error::New("no more ports"));
    int p = ports.front();
    ports.pop_front();
    return p;
  };
}

TEST(ListenRetryPortTest, DrawsUnusedPortsInRange) {
  std::set<int> used;
  auto same = [] { return Result<int>(30000); };
  // The set is also an output: this call records 30000, which is why the same port is refused
  // below.
  auto first = NextUnusedListenRetryPort(same, used);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 30000);
  int draws = 0;
  auto counting = [&]() -> Result<int> {
    ++draws;
    return 30000;
  };
  // A source that repeats itself must not loop forever; the draw gives up after kListenPortDraws
  // calls.
  auto again = NextUnusedListenRetryPort(counting, used);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "无法生成未使用的随机监听端口");
  EXPECT_EQ(draws, kListenPortDraws);

  // An out-of-range port ends the draw with its own message instead of being passed over like a
  // used one. The fresh set rules out a refusal for reuse.
  for (int bad : {19999, 65536, 0}) {
    std::set<int> fresh;
    auto got = NextUnusedListenRetryPort([bad] { return Result<int>(bad); }, fresh);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "随机监听端口超出范围: " + std::to_string(bad));
  }
  std::set<int> fresh;
  EXPECT_EQ(NextUnusedListenRetryPort(nullptr, fresh).error().Message(), "随机监听端口生成器为空");
  EXPECT_EQ(NextUnusedListenRetryPort(portsFrom({}), fresh).error().Message(), "no more ports");
}

TEST(ListenRetryPortTest, RandomPortsStayInRange) {
  for (int i = 0; i < 200; ++i) {
    auto p = RandomListenRetryPort();
    ASSERT_TRUE(p);
    EXPECT_GE(*p, kListenRetryMinPort);
    EXPECT_LE(*p, kListenRetryMaxPort);
  }
}

// The wrapper is what makes an error retryable: IsListenFailure recognises it, while a plain Error
// ends the run at once.
Error listenFailure() { return NewListenFailure("127.0.0.1:1", Error::New("address already in use")); }

TEST(ListenRetryTest, SystemChosenPortIsRetriedFiveTimesOnDistinctPorts) {
  std::vector<int> tried;
  // The second 21000 is passed over without using up an attempt, so five attempts reach 21004 and
  // 21005 is left unused.
  auto st = RunWithListenRetry(0, portsFrom({21000, 21000, 21001, 21002, 21003, 21004, 21005}), [&](int port) {
    tried.push_back(port);
    return Status(Fail(listenFailure()));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(tried, (std::vector<int>{21000, 21001, 21002, 21003, 21004}));
  EXPECT_EQ(st.error().Message(), "随机监听端口连续 5 次初始化失败: listen tcp 127.0.0.1:1: address already in use");
  EXPECT_TRUE(IsListenFailure(st.error()));
}

TEST(ListenRetryTest, StopsAtTheFirstSuccess) {
  std::vector<int> tried;
  auto st = RunWithListenRetry(0, portsFrom({22000, 22001, 22002}), [&](int port) -> Status {
    tried.push_back(port);
    if (port == 22002) return Ok();
    return Fail(listenFailure());
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(tried, (std::vector<int>{22000, 22001, 22002}));
}

// A port other than 0 is a configured one: it goes to the attempt as it is, and its error comes
// back without the retry prefix.
TEST(ListenRetryTest, ConfiguredPortsAndOtherFailuresAreNotRetried) {
  int calls = 0;
  auto st = RunWithListenRetry(6881, portsFrom({23000}), [&](int port) -> Status {
    ++calls;
    EXPECT_EQ(port, 6881);
    return Fail(listenFailure());
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1:1: address already in use");

  calls = 0;
  st = RunWithListenRetry(0, portsFrom({23000, 23001}), [&](int) -> Status {
    ++calls;
    return Fail(Error::New("disk back-end refused"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().Message(), "disk back-end refused");
}

TEST(ListenRetryTest, PortSourceFailuresEndTheBuild) {
  int calls = 0;
  auto attempt = [&](int) -> Status {
    ++calls;
    return Fail(listenFailure());
  };
  // 24000 is tried and fails, then 19999 is refused before any attempt, so calls stays at 1 and
  // the source's error replaces the listen failure.
  auto st = RunWithListenRetry(0, portsFrom({24000, 19999}), attempt);
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().Message(), "生成随机监听重试端口失败: 随机监听端口超出范围: 19999");
  st = RunWithListenRetry(0, nullptr, attempt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "生成随机监听重试端口失败: 随机监听端口生成器为空");
}

}  // namespace
}  // namespace qorv::torrent
