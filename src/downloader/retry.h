#pragma once
// The retry loop around one chunk transfer, its error classification, and
// the rule that puts a failing server address on the temporary IP blacklist.
//
// withRetry runs on the calling worker's thread and sleeps there (through the
// injected clock); it holds no lock. OnRetry runs on that thread too. The
// classification functions are pure and thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qorv::network {
class IPBlacklist;
}

namespace qorv::downloader {

// Retry settings of a downloader; a chunk worker copies them and installs its
// own IP rotation as OnRetry.
struct RetryConfig {
  int MaxRetries = 0;  // retries after the first attempt (0: one attempt)
  Duration InitialDelay{0};
  Duration MaxDelay{0};  // cap of the doubling wait
  // Called with the last error before each retry; may be empty.
  std::function<void(const Error&)> OnRetry;
};

// {5, 1 s, 30 s, no callback}: waits of 1, 2, 4, 8 and 16 s.
RetryConfig DefaultRetryConfig();

// Runs `op` until it succeeds, fails in a way isRetryable rejects (that error
// comes back unchanged), or MaxRetries retries have failed ("超过最大重试次数
// (N): <last error>", wrapping it). Waits start at InitialDelay and double up
// to MaxDelay; a ctx that ends during a wait ends the loop at once with its
// error. `clock` is the real clock when null.
Status withRetry(const ContextPtr& ctx, const RetryConfig& config, const std::function<Status()>& op,
                 const std::shared_ptr<Clock>& clock = nullptr);

// Whether a failed transfer is worth another attempt: cancellations,
// deadlines, a changed remote file, unconfirmed writes and HTTP statuses are
// not; unusable range answers, time-outs, connection resets and refusals,
// broken pipes, truncated streams and a shortage of descriptors are.
bool isRetryable(const Error& err);

// Puts `ip` on the blacklist (the process-wide one when `blacklist` is null)
// when the request to it failed in a retryable way; gives whether it did.
bool blacklistRemoteIPOnFailure(std::string_view ip, const Error& err,
                                network::IPBlacklist* blacklist = nullptr);

}  // namespace qorv::downloader
