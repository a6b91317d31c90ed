#pragma once
// ScreenshotClient: cover screenshots of a torrent's content from an outside
// preview service (Whatslink), which answers an HTTPS query for a magnet
// link with image URLs. Answers are cached in memory for a while (at most
// kMaxScreenshotCacheEntries), and only https image URLs on the service's
// own host (or a subdomain) are passed on.
//
// The DownloadManager creates one client at construction and keeps it for
// the life of the process; GetScreenshots is its entry point for the UI
// binding and the extension endpoint. Screenshots may be called from any
// number of threads at once: mu_ guards only the cache and is never held
// during a query (two first queries for one hash both go out; the later
// store wins).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "network/http_client.h"

namespace qorv::manager {

inline constexpr std::string_view kDefaultScreenshotEndpoint = "https://whatslink.info/api/v1/link";
inline constexpr std::chrono::seconds kScreenshotQueryTimeout{12};
inline constexpr std::chrono::seconds kScreenshotCallTimeout{15};
inline constexpr std::chrono::minutes kDefaultScreenshotCacheTTL{10};
inline constexpr size_t kMaxScreenshotCacheEntries = 256;
inline constexpr size_t kMaxScreenshotReplyBytes = 1024 * 1024;
inline constexpr std::string_view kScreenshotUserAgent = "Qorv-GO/1 WhatslinkPreview";

// Input that holds no usable info hash ("请先输入磁力链，或读取 Torrent 元数据后再
// 获取内容封面"); the extension API answers it with status 400.
extern const Error ErrScreenshotInfoHashRequired;

struct ScreenshotClientOptions {
  // One request, one response, no redirects (a redirect answer fails the
  // status check). Null: the transfer engine's HTTP transport.
  std::shared_ptr<network::RoundTripper> transport;
  // Trimmed; blank: kDefaultScreenshotEndpoint. Its host is the service's:
  // image URLs must lie on it, and failures name it.
  std::string endpoint;
  Duration cache_ttl{0};  // zero or less: kDefaultScreenshotCacheTTL
  std::shared_ptr<Clock> clock;  // null: the real clock
};

class ScreenshotClient {
 public:
  explicit ScreenshotClient(ScreenshotClientOptions options = {});

  // The image URLs for a v1 (40) or v2 (64 hexadecimal digits) info hash;
  // a cached answer (an empty list too) is reused until it expires. Each
  // query is bounded by kScreenshotQueryTimeout.
  Result<std::vector<std::string>> Screenshots(const ContextPtr& ctx, std::string_view info_hash);

 private:
  struct CacheEntry {
    std::vector<std::string> screenshots;
    SteadyTime expires_at;
  };
  std::optional<std::vector<std::string>> cached(const std::string& hash);
  void store(const std::string& hash, const std::vector<std::string>& screenshots);
  Result<std::vector<std::string>> query(const ContextPtr& ctx, const std::string& hash) const;
  bool allowedImageURL(std::string_view url) const;

  // Set at construction.
  std::shared_ptr<network::RoundTripper> transport_;
  std::string endpoint_;
  std::string service_host_;  // lower case
  Duration cache_ttl_;
  std::shared_ptr<Clock> clock_;

  std::mutex mu_;
  std::map<std::string, CacheEntry> cache_;  // guarded by mu_; lower-case hash
};

// The hash of what the user typed: trimmed; 32 (Base32) or 40 characters as
// a v1 hash, 64 as a v2 hash, checked by the magnet parser (whose
// BT_INVALID_MAGNET error comes back as it is); another length fails with
// ErrScreenshotInfoHashRequired. Gives 40 or 64 lower-case hex digits.
Result<std::string> NormalizeScreenshotInfoHash(std::string_view input);

// The manager's entry: normalises, then asks `client` (or, without one, a
// client of default settings with a cache of its own) within
// kScreenshotCallTimeout.
Result<std::vector<std::string>> GetScreenshots(ScreenshotClient* client, std::string_view input,
                                                const ContextPtr& parent = nullptr);

}  // namespace qorv::manager
