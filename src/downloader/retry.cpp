#include "downloader/retry.h"

#include <algorithm>

#include "base/duration_text.h"
#include "base/logger.h"
#include "base/quote.h"
#include "downloader/retry_errors.h"
#include "network/ip_blacklist.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {

RetryConfig DefaultRetryConfig() {
  using std::chrono::seconds;
  return RetryConfig{5, seconds(1), seconds(30), nullptr};
}

namespace {

// Conditions another attempt may not meet again: a dropped or refused
// connection, a time-out, a stream cut short (a clean end before the
// chunk's end is cut short too), a shortage of descriptors that passes once
// other connections close, and an answer whose range could not be placed.
constexpr ErrorCode kRetryableCodes[] = {
    ErrorCode::kConnectionReset, ErrorCode::kConnectionRefused, ErrorCode::kBrokenPipe,
    ErrorCode::kTimedOut,        ErrorCode::kEndOfStream,       ErrorCode::kUnexpectedEnd,
    ErrorCode::kDescriptorsExhausted, ErrorCode::kBadRangeResponse,
};

// Conditions that end the attempts whatever else the error carries.
constexpr ErrorCode kFinalCodes[] = {
    ErrorCode::kCanceled, ErrorCode::kDeadlineExceeded, ErrorCode::kRemoteFileChanged,
    ErrorCode::kWriteUnconfirmed,
};

}  // namespace

bool isRetryable(const Error& err) {
  if (!err) return false;
  for (ErrorCode code : kFinalCodes)
    if (err.Has(code)) return false;
  for (ErrorCode code : kRetryableCodes)
    if (err.Has(code)) return true;
  return false;
}

Status withRetry(const ContextPtr& ctx, const RetryConfig& config, const std::function<Status()>& op,
                 const std::shared_ptr<Clock>& clock_in) {
  const std::shared_ptr<Clock>& clock = clock_in ? clock_in : RealClock();
  Duration delay = config.InitialDelay;
  Error last;
  for (int attempt = 0; attempt <= config.MaxRetries; ++attempt) {
    if (attempt > 0) {
      Debugf("[DEBUG][Retry] 第 {} 次重试，等待 {}", attempt, DurationText(delay));
      if (!clock->Sleep(ctx, delay)) return Fail(CtxErr(ctx));
      if (config.OnRetry) config.OnRetry(last);
      delay = delay > config.MaxDelay / 2 ? config.MaxDelay : std::min(delay * 2, config.MaxDelay);
    }
    Status st = op();
    if (st) return st;
    if (!isRetryable(st.error())) return st;
    Logf("[Retry] 可重试错误: {}", st.error());
    last = st.error();
  }
  return Fail(Wrapf("超过最大重试次数 ({}): {}", config.MaxRetries, last));
}

bool blacklistRemoteIPOnFailure(std::string_view ip, const Error& err, network::IPBlacklist* blacklist) {
  if (ip.empty() || !err || !isRetryable(err)) return false;
  (blacklist ? *blacklist : network::GetBlacklist()).Add(ip);
  Debugf("[DEBUG][IPFailover] 请求在 IP {} 上失败，已加入临时黑名单: {}", ip, err);
  return true;
}

}  // namespace qorv::downloader
