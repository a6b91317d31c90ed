#pragma once
// The URL probe: what a URL points at before (and again before resuming) a
// download. One probe tries up to kMaxProbeAttempts different server
// addresses of the name, one per attempt; each attempt sends a one-byte
// ranged GET and, only when that answer does not settle the size, HEAD and
// then a plain GET. The answer is one FileMetadata record.
//
// An attempt that fails on a retryable transport error (a refused or reset
// connection, a time-out) is tried again on the same addresses after a short
// back-off (kProbeRetryDelays, a few seconds in all), as long as the probe
// has run for less than the task's read time-out; the request's context
// ends every wait and request at once.
//
// Thread contract: a probe runs on the caller's thread and blocks; probes of
// different tasks may run at once. A probe owns its cookie jar, its
// excluded-IP set and its connection trace; it shares only the process-wide
// IP blacklist. FTP URLs go through the client's "ftp" transport the same
// way.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/download_config.h"
#include "network/client_factory.h"
#include "network/http_client.h"

namespace qorv::downloader {

// The probe result. Sent to the UI and back with the create request; every
// JSON key is always present.
struct FileMetadata {
  std::string FileName;         // "file_name": "download" when nothing offered a name
  int64_t ContentLength = 0;    // "content_length": 0 when no size was found
  bool Resumable = false;       // "resumable": false for a gzip or deflate body
  std::string ResolvedIP;       // "resolved_ip": remote IP of the attempt's last connection
  std::string FinalURL;         // "final_url": URL of the final request (after redirects)
  std::string RedirectCookies;  // "redirect_cookies": "name=value; ..." of the jar for FinalURL
  std::string ETag;             // "etag": as received
  std::string LastModified;     // "last_modified": as received
  std::string ContentEncoding;  // "content_encoding": normalised Content-Encoding

  bool operator==(const FileMetadata&) const = default;
};

Json ToJson(const FileMetadata& m);
void DecodeValue(const Json& j, FileMetadata& out, DecodeErrors& errs, std::string_view key = {});

// Attempts of one probe, each on an address not tried before.
inline constexpr int kMaxProbeAttempts = 10;
// The pauses before the retries of a failed attempt, over the whole probe.
inline constexpr Duration kProbeRetryDelays[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(750),
                                                 std::chrono::seconds(2)};
// The name of a file when no response or URL offered one.
inline constexpr std::string_view kDefaultProbeFileName = "download";

// Builds the client of one attempt: it must never dial an IP of the set.
using ProbeClientFactory =
    std::function<std::shared_ptr<network::Client>(const config::DownloadConfig&, const network::IPSet&)>;

// The probe used when a task is created (the factory of the engine:
// NewClientSharingConnections for a first attempt, so probes of one server
// reuse a kept-alive connection, NewClientWithExcludedIPs for the attempts
// that avoid an address). `cfg` null means DefaultConfig(). `ctx` is the
// request's: when it ends, the probe stops and gives its error.
Result<FileMetadata> Probe(const ContextPtr& ctx, std::string_view url, const config::DownloadConfig* cfg);
// The same probe, for the user-facing probe and the re-probe before a start.
Result<FileMetadata> ProbeOnly(const ContextPtr& ctx, std::string_view url, const config::DownloadConfig* cfg);
// Both without a cancellation of their own.
Result<FileMetadata> Probe(std::string_view url, const config::DownloadConfig* cfg);
Result<FileMetadata> ProbeOnly(std::string_view url, const config::DownloadConfig* cfg);

// The probe itself. Null `cfg`: DefaultConfig(); empty `factory`: the
// engine's, as above; null `ctx`: never cancelled. Every failure is
// one error listing each failed attempt's IP with its error
// (newProbeAttemptsError), except the end of `ctx`, which gives its error.
Result<FileMetadata> doProbeWithClientFactory(const ContextPtr& ctx, std::string_view url,
                                              const config::DownloadConfig* cfg, const ProbeClientFactory& factory);
Result<FileMetadata> doProbeWithClientFactory(std::string_view url, const config::DownloadConfig* cfg,
                                              const ProbeClientFactory& factory);

// One failed attempt.
struct probeAttemptFailure {
  std::string IP;
  Error Err;
};

// Trims `ip` and adds it to `set`; false for an empty or known IP.
bool excludeProbeIP(network::IPSet& set, std::string_view ip);
// "候选 IP 探测均失败（已尝试 %d 个）: ip: error；..." over `failures`;
// `last` itself when there are none. The attempt errors become text only.
Error newProbeAttemptsError(const std::vector<probeAttemptFailure>& failures, const Error& last);
// The warning that the server compresses although we asked for identity.
void logForcedContentEncoding(std::string_view coding, std::string_view url);

}  // namespace qorv::downloader
