/*
 * Drives withRetry on a fake clock and checks how many attempts it makes, which waits it asks for
 * and what error comes back. The operation passed in counts its calls, and the clock's sleep log
 * gives the waits, so neither depends on real time. The rest checks the two decisions around a
 * failure: isRetryable, which sorts errors by code or identity rather than text, and
 * blacklistRemoteIPOnFailure, which records an address only for a retryable error. Log capture
 * covers the messages these paths write.
 */
#include "downloader/retry.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "downloader/retry_errors.h"
#include "network/asio_conn.h"
#include "network/ip_blacklist.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {
namespace {

using namespace std::chrono_literals;

// The std::error_code an Asio or Beast error becomes in the network layer.
template <class E>
std::error_code libCode(E e) {
  // The Asio enums convert implicitly only to Boost's own error_code, so the value passes through
  // that type before becoming a std::error_code.
  return static_cast<std::error_code>(boost::system::error_code(e));
}

// Runs withRetry on a thread of its own and advances the fake clock through
// every wait it asks for, so the test never sleeps.
Status runWithFakeClock(const std::shared_ptr<FakeClock>& clock, const ContextPtr& ctx, const RetryConfig& cfg,
                        const std::function<Status()>& op) {
  // Polled here while the runner writes it, hence atomic. The plain result needs no lock: it is
  // read only after the join.
  std::atomic<bool> done{false};
  Status result;
  std::thread runner([&] {
    result = withRetry(ctx, cfg, op, clock);
    done = true;
  });
  while (!done) {
    // Advance only once the runner is asleep on the clock. An hour is longer than any wait
    // configured in these tests, so one step ends the current wait, while the sleep log still
    // shows the duration asked for.
    if (clock->Sleepers() > 0) clock->Advance(1h);
    std::this_thread::sleep_for(100us);
  }
  runner.join();
  return result;
}

TEST(RetryTest, RetryableFailuresWaitOneTwoFourEightSixteenThenHitTheLimit) {
  auto clock = std::make_shared<FakeClock>();
  int attempts = 0;
  std::vector<Error> seen_by_on_retry;
  RetryConfig cfg = DefaultRetryConfig();
  cfg.OnRetry = [&](const Error& e) { seen_by_on_retry.push_back(e); };
  Error last;
  LogCapture logs;
  Status st = runWithFakeClock(clock, Context::Background(), cfg, [&]() -> Status {
    ++attempts;
    // The attempt number makes each error distinct, so the checks below can tell which attempt's
    // error was reported.
    last = Error::FromCode(std::error_code(ECONNRESET, std::system_category()),
                           fmt::format("read tcp 127.0.0.1:1: connection reset by peer (attempt {})", attempts));
    return Fail(last);
  });
  // One first attempt plus five retries.
  EXPECT_EQ(attempts, 6);
  // The wait doubles from 1s, and no wait follows the sixth failure because no attempt would come
  // after it.
  std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s};
  EXPECT_EQ(clock->SleepLog(), want);
  ASSERT_FALSE(st);
  // The number in the message is the retry limit, 5, not the six attempts made. The last error
  // stays both in the text and findable through Is.
  EXPECT_EQ(st.error().Message(), "超过最大重试次数 (5): " + last.Message());
  EXPECT_TRUE(st.error().Is(last));
  // OnRetry runs only for a failure that will be retried, so attempt 6 never reaches it, although
  // the log line checked below is written for that attempt too.
  ASSERT_EQ(seen_by_on_retry.size(), 5u);
  EXPECT_EQ(seen_by_on_retry[0].Message(), "read tcp 127.0.0.1:1: connection reset by peer (attempt 1)");
  EXPECT_TRUE(logs.Contains("[Retry] 可重试错误: read tcp 127.0.0.1:1: connection reset by peer (attempt 6)"));
}

TEST(RetryTest, DelaysAreCappedAndZeroRetriesMeansOneAttempt) {
  struct Case {
    int max_retries;
    Duration initial, max;
    std::vector<Duration> waits;
  };
  // The cap applies to the doubled waits, not to the initial one: with 10s and a cap of 3s the
  // first wait is still 10s, then 20s is cut to 3s. With 5s and a cap of 30s the waits run 5, 10,
  // 20, then 40 is cut to 30 and stays there.
  for (const Case& c : {Case{0, 1s, 30s, {}}, Case{4, 10s, 3s, {10s, 3s, 3s, 3s}}, Case{6, 5s, 30s, {5s, 10s, 20s, 30s, 30s, 30s}}}) {
    auto clock = std::make_shared<FakeClock>();
    int attempts = 0;
    Error cause = Error::New(ErrorCode::kUnexpectedEnd, "unexpected EOF");
    Status st = runWithFakeClock(clock, Context::Background(), RetryConfig{c.max_retries, c.initial, c.max, nullptr},
                                 [&]() -> Status {
                                   ++attempts;
                                   // The cause is wrapped, so the retry happens only if
                                   // classification looks through the wrapper.
                                   return Fail(Wrapf("读取响应失败: {}", cause));
                                 });
    EXPECT_EQ(attempts, c.max_retries + 1);
    EXPECT_EQ(clock->SleepLog(), c.waits);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(cause));
    EXPECT_TRUE(st.error().Message().starts_with(fmt::format("超过最大重试次数 ({}): ", c.max_retries)));
  }
}

TEST(RetryTest, SuccessAfterFailuresAndNonRetryableErrorsComeBackUnchanged) {
  auto clock = std::make_shared<FakeClock>();
  int attempts = 0;
  Status ok = runWithFakeClock(clock, Context::Background(), DefaultRetryConfig(), [&]() -> Status {
    // Attempts 1 and 2 fail and the third succeeds.
    if (++attempts < 3) return Fail(Error::FromCode(std::make_error_code(std::errc::connection_refused), "dial"));
    return Ok();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(attempts, 3);

  Error http = network::NewHTTPStatusError(503, "503 Service Unavailable");
  attempts = 0;
  Status st = runWithFakeClock(clock, Context::Background(), DefaultRetryConfig(), [&]() -> Status {
    ++attempts;
    return Fail(http);
  });
  EXPECT_EQ(attempts, 1);
  ASSERT_FALSE(st);
  // Full equality, not Is: a non-retryable error must come back without the retry-limit prefix.
  EXPECT_EQ(st.error(), http);
}

TEST(RetryTest, CancelDuringWaitEndsAtOnceWithoutAnotherAttempt) {
  auto clock = std::make_shared<FakeClock>();
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> attempts{0};
  Status st;
  // withRetry is called directly because runWithFakeClock would advance the clock and end the wait
  // before the cancel.
  std::thread runner([&] {
    st = withRetry(ctx, DefaultRetryConfig(), [&]() -> Status {
      ++attempts;
      return Fail(Error::FromErrno(EPIPE, "write"));
    }, clock);
  });
  // Cancel only once the runner is in its back-off; earlier, the cancel could land before or
  // during the first attempt.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  ctx->Cancel();
  runner.join();  // the clock never moved
  EXPECT_EQ(attempts.load(), 1);
  ASSERT_FALSE(st);
  // The cancellation is reported, not the EPIPE that caused the wait.
  EXPECT_TRUE(st.error().Is(ErrCanceled));
}

TEST(RetryTest, Classification) {
  struct Case {
    const char* name;
    Error err;
    bool retryable;
  };
  // Holds a retryable reset and a cancellation together; the cancellation must win.
  Error canceled_with_reset = Wrapf("读取失败: {}", Error::Join({Error::FromErrno(ECONNRESET, "read"), ErrCanceled}));
  // The same Asio eof appears twice: through netError it is retryable, as a bare library code it
  // is not.
  const std::vector<Case> cases = {
      {"none", Error(), false},
      {"cancellation beside a reset", canceled_with_reset, false},
      {"deadline", Wrapf("请求失败: {}", ErrDeadlineExceeded), false},
      {"asio operation aborted", network::detail::netError("read", boost::asio::error::operation_aborted), false},
      {"remote file changed", Wrapf("分块 3: {}", network::ErrRemoteFileChanged), false},
      {"write unconfirmed joined", Error::Join({ErrChunkWriteUnconfirmed, Error::FromErrno(EPIPE, "write")}), false},
      {"range response", Wrapf("分块 1: {}", network::NewRangeResponseError("服务器忽略 Range 返回 200，无法确认分块偏移")), true},
      {"http status", network::NewHTTPStatusError(503, "503 Service Unavailable"), false},
      {"reset by code", Wrapf("read: {}", Error::FromErrno(ECONNRESET, "read")), true},
      {"refused by code", network::detail::netError("connect", boost::asio::error::connection_refused), true},
      {"descriptors", Error::FromErrno(EMFILE, "socket"), true},
      {"refused through a proxy", Error::New(ErrorCode::kConnectionRefused, "socks connect tcp: connection refused"), true},
      {"epipe", Error::FromErrno(EPIPE), true},
      {"time-out by code", Error::FromCode(std::make_error_code(std::errc::timed_out), "等待响应头超时"), true},
      {"tls truncation", network::detail::netError("read", boost::asio::ssl::error::stream_truncated), true},
      {"asio eof", network::detail::netError("read", boost::asio::error::eof), true},
      {"the stream's end", Wrapf("读取响应体失败: {}", network::ErrEOF), true},
      {"the stream cut short", Wrapf("读取响应体失败: {}", network::ErrUnexpectedEOF), true},
      {"unrelated", Errorf("磁盘空间不足"), false},
      {"host not found", network::detail::netError("lookup", boost::asio::error::host_not_found), false},
      {"a library code without a condition", Error::FromCode(libCode(boost::asio::error::eof), "End of file"), false},
      // The text of a condition without its code decides nothing.
      {"eof text", Wrapf("读取响应体失败: {}", Errorf("unexpected eof")), false},
      {"i/o timeout text", Errorf("read tcp 10.0.0.1:443: I/O Timeout"), false},
      {"reset text", Errorf("read tcp 10.0.0.1:443: connection reset by peer"), false},
      {"idle connection text", Errorf("http: server closed idle connection"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRetryable(c.err), c.retryable) << c.name;
}

TEST(RetryTest, BlacklistsOnlyRetryableFailuresWithAnAddress) {
  network::IPBlacklist list(std::make_shared<FakeClock>());
  Error reset = Error::FromCode(std::error_code(ECONNRESET, std::system_category()), "connection reset by peer");
  // Each of these three calls fails one requirement: an address, an error, and an error that is
  // retryable.
  EXPECT_FALSE(blacklistRemoteIPOnFailure("", reset, &list));
  EXPECT_FALSE(blacklistRemoteIPOnFailure("192.0.2.1", Error(), &list));
  EXPECT_FALSE(blacklistRemoteIPOnFailure("192.0.2.1", network::NewHTTPStatusError(404, "404 Not Found"), &list));
  EXPECT_EQ(list.Size(), 0u);

  Logger::Get().SetDebug(true);
  LogCapture logs;
  EXPECT_TRUE(blacklistRemoteIPOnFailure("192.0.2.1", reset, &list));
  Logger::Get().SetDebug(true);
  EXPECT_TRUE(list.IsBlacklisted("192.0.2.1"));
  EXPECT_TRUE(logs.Contains("[DEBUG][IPFailover] 请求在 IP 192.0.2.1 上失败，已加入临时黑名单: connection reset by peer"));

  // Without a list argument the entry goes to the shared list, and nothing here removes it
  // afterwards.
  EXPECT_TRUE(blacklistRemoteIPOnFailure("192.0.2.77", reset));  // the process-wide list
  EXPECT_TRUE(network::GetBlacklist().IsBlacklisted("192.0.2.77"));
}

TEST(RetryTest, RetryLogNamesAttemptAndWait) {
  auto clock = std::make_shared<FakeClock>();
  Logger::Get().SetDebug(true);
  LogCapture logs;
  (void)runWithFakeClock(clock, Context::Background(), RetryConfig{2, 500ms, 30s, nullptr},
                         []() -> Status { return Fail(network::ErrEOF); });
  Logger::Get().SetDebug(true);
  // The number counts retries, not attempts, so the first wait is logged as 1 with the initial
  // 500ms, and the second with its double.
  EXPECT_TRUE(logs.Contains("[DEBUG][Retry] 第 1 次重试，等待 500ms"));
  EXPECT_TRUE(logs.Contains("[DEBUG][Retry] 第 2 次重试，等待 1s"));
}

}  // namespace
}  // namespace qorv::downloader
