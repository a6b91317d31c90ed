#include "downloader/retry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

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

// Codes of library categories (Asio, Beast) that the network layer keeps as
// std::error_code. They are matched by category name because the std
// category objects that Boost hands out for them need not be unique.
struct LibraryCode {
  const char* category;
  int value;
};

const std::array<LibraryCode, 5> kRetryableLibraryCodes = {{
    {"asio.misc", static_cast<int>(boost::asio::error::eof)},
    {"asio.ssl.stream", static_cast<int>(boost::asio::ssl::error::stream_truncated)},
    {"boost.beast", static_cast<int>(boost::beast::error::timeout)},
    {"beast.http", static_cast<int>(boost::beast::http::error::end_of_stream)},
    {"beast.http", static_cast<int>(boost::beast::http::error::partial_message)},
}};

// EMFILE and ENFILE: the process or the system is out of descriptors for a
// moment; another attempt gets one once other connections have closed.
const std::array<int, 6> kRetryableErrnos = {ECONNRESET, ECONNREFUSED, EPIPE, ETIMEDOUT, EMFILE, ENFILE};

// The errno value of a system or generic code, else -1. Compared by
// category name too: Boost's std wrappers of its own system and generic
// categories compare unequal to std's.
int errnoOf(const std::error_code& code) {
  if (!code) return -1;
  const char* name = code.category().name();
  if (std::strcmp(name, "system") == 0 || std::strcmp(name, "generic") == 0) return code.value();
  std::error_condition cond = code.default_error_condition();
  if (cond.category() == std::generic_category()) return cond.value();
  return -1;
}

// Fall-back for errors that reach us only as text (lower-cased on both sides).
const std::array<std::string_view, 8> kRetryableFragments = {
    "connection reset", "connection refused", "broken pipe", "eof", "i/o timeout",
    "tls handshake timeout", "server closed idle connection", "transport connection broken",
};

template <class Fn>
bool anyNode(const Error& err, const Fn& fn) {
  if (!err) return false;
  if (fn(err)) return true;
  for (const Error& cause : err.Causes())
    if (anyNode(cause, fn)) return true;
  return false;
}

bool isCancellation(const Error& err) {
  if (err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded)) return true;
  return anyNode(err, [](const Error& e) {
    return errnoOf(e.Code()) == ECANCELED;
  });
}

bool hasRetryableCode(const Error& err) {
  return anyNode(err, [](const Error& e) {
    std::error_code code = e.Code();
    if (!code) return false;
    int errnum = errnoOf(code);
    for (int want : kRetryableErrnos)
      if (errnum == want) return true;
    for (const LibraryCode& lib : kRetryableLibraryCodes)
      if (code.value() == lib.value && std::strcmp(code.category().name(), lib.category) == 0) return true;
    return false;
  });
}

bool hasRetryableFragment(const Error& err) {
  std::string text = ToLowerASCII(err.Message());
  return std::any_of(kRetryableFragments.begin(), kRetryableFragments.end(),
                     [&](std::string_view f) { return text.find(f) != std::string::npos; });
}

}  // namespace

bool isRetryable(const Error& err) {
  if (!err) return false;
  if (isCancellation(err)) return false;
  if (err.Is(network::ErrRemoteFileChanged) || err.Is(ErrChunkWriteUnconfirmed)) return false;
  if (err.As<network::RangeResponseError>()) return true;
  if (hasRetryableCode(err)) return true;
  return hasRetryableFragment(err);
}

Status withRetry(const ContextPtr& ctx, const RetryConfig& config, const std::function<Status()>& op,
                 const std::shared_ptr<Clock>& clock_in) {
  const std::shared_ptr<Clock>& clock = clock_in ? clock_in : RealClock();
  Duration delay = config.InitialDelay;
  Error last;
  for (int attempt = 0; attempt <= config.MaxRetries; ++attempt) {
    if (attempt > 0) {
      Debugf("[DEBUG][Retry] 第 {} 次重试，等待 {}", attempt, formatGoDuration(delay));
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

namespace {
// Appends the `prec`-digit fraction of v (without trailing zeros and without
// the point when it is zero) and gives v without its fraction.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}
}  // namespace

std::string formatGoDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out = "µs";
    } else {
      prec = 6;
      out = "ms";
    }
    std::string num;
    u = fmtFrac(num, u, prec);
    out = std::to_string(u) + num + out;
  } else {
    std::string secs;
    u = fmtFrac(secs, u, 9);
    out = std::to_string(u % 60) + secs + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace qorv::downloader
