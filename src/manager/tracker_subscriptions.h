#pragma once
// Tracker subscriptions: public tracker lists (plain text, one tracker URL a
// line) named by the BitTorrent settings are downloaded at start, every 24
// hours and after every settings save; each list's trackers are kept in a
// cache file, and the union of the cached trackers of the configured lists
// is published into the settings (`tracker_subscription_trackers`), where
// the engine configuration merges them with the global trackers.
//
// Owner: the DownloadManager creates one TrackerSubscriptionUpdater at
// construction (and publishes Cached() once), starts it with the run
// context, calls Configure after every successful settings save, and
// closes it at shutdown and factory reset (which then deletes the cache
// file at TrackerSubscriptionCachePath).
//
// Threads: Start, Configure, Cached and Close may be called from any
// thread. The updater owns one background thread (the run loop) and, during
// a refresh, one thread per source; Close cancels and joins them. mu_ is
// never held during a download, a file write or a publish. Lock order: the
// manager's BitTorrent-configuration lock before mu_ and before the settings
// store's locks (PublishSubscriptionTrackers takes them one at a time under
// it).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/bt_settings.h"
#include "network/client_factory.h"
#include "torrent/peers/socks5_policy.h"

namespace qorv::config {
class SettingsManager;
}

namespace qorv::manager {

// Lists and bodies are bounded so a hostile list cannot exhaust memory.
inline constexpr size_t kMaxSubscriptionTrackers = 8192;
inline constexpr size_t kMaxSubscriptionBodyBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxSubscriptionCacheBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::hours kSubscriptionRefreshInterval{24};
inline constexpr std::chrono::seconds kSubscriptionFetchTimeout{30};
inline constexpr std::string_view kSubscriptionUserAgent = "Ondrel-Download-Manager/BT-Tracker-Updater";

// The lines of a list body (split at LF and CR, trimmed, blanks and "#"
// comments skipped, at most 8192 kept), normalised.
std::vector<std::string> ParseTrackerSubscription(std::string_view body);
// Trimmed, parsed URLs with a host and an http, https, udp, udp4, udp6, ws
// or wss scheme (any case), each exact text once, as written, input order,
// at most 8192.
std::vector<std::string> NormalizeTrackerURLs(const std::vector<std::string>& urls);
// The normalised `urls` without the normalised `remove`, in order.
std::vector<std::string> SubtractTrackerURLs(const std::vector<std::string>& urls,
                                             const std::vector<std::string>& remove);
// The host of a source for log lines ("invalid" when it has none): a
// list's path and query may carry an access key, so they are never logged.
std::string TrackerSubscriptionLogLabel(std::string_view source);
// `<data_dir>/bt/tracker_subscriptions.json`.
std::string TrackerSubscriptionCachePath(const std::string& data_dir);

// Downloads one list with the transfer engine's HTTP client: only http and
// https (redirects too, at most 10), User-Agent kSubscriptionUserAgent,
// certificates verified, 30 seconds in all, status 200 only ("订阅返回 HTTP
// %d"), at most 4 MiB ("订阅内容超过 %d 字节"), some tracker in it ("订阅内容
// 没有有效 Tracker"). With `proxy` (strict SOCKS5 mode) every connection goes
// through it, names are resolved by the proxy and no proxy of the
// environment is used; the proxy is validated first. Its own connections
// are closed when it returns.
Result<std::vector<std::string>> FetchTrackerSubscription(
    const ContextPtr& ctx, std::string_view source, const std::optional<torrent::SOCKS5ProxyConfig>& proxy,
    const network::ClientOptions& options = {});

class TrackerSubscriptionUpdater {
 public:
  // One list's download; the manager passes FetchTrackerSubscription with
  // the proxy its current settings resolve.
  using FetchFn = std::function<Result<std::vector<std::string>>(const ContextPtr&, const std::string& source)>;
  // Receives Cached() after every refresh and wake; the manager passes
  // PublishSubscriptionTrackers.
  using PublishFn = std::function<Status(const std::vector<std::string>& trackers)>;

  // Loads the cache (a blank path keeps none); an unusable cache is logged
  // and ignored. Nothing runs until Start.
  TrackerSubscriptionUpdater(std::string cache_path, FetchFn fetch, PublishFn publish,
                             const config::BTSettings& settings,
                             std::shared_ptr<Clock> clock = RealClock());
  ~TrackerSubscriptionUpdater() { Close(); }
  TrackerSubscriptionUpdater(const TrackerSubscriptionUpdater&) = delete;
  TrackerSubscriptionUpdater& operator=(const TrackerSubscriptionUpdater&) = delete;

  // Starts the run loop once (null: a background context): a refresh at
  // once, then every 24 hours and right after every wake. Nothing after
  // Close.
  void Start(const ContextPtr& ctx = nullptr);
  // Takes the new switch and sources, then wakes the run loop without
  // waiting; wakes not yet taken merge into one. Each wake republishes the
  // cached trackers, then refreshes.
  void Configure(const config::BTSettings& settings);
  // The cached trackers of the configured sources in source order, each
  // once. Does not look at the switch.
  std::vector<std::string> Cached() const;
  // Cached() when subscriptions are enabled, else nothing.
  std::vector<std::string> Current() const;
  // Cancels the run loop (a refresh in progress still saves and publishes
  // what it received) and waits for it. Later calls return at once.
  void Close();

 private:
  struct Entry {
    std::vector<std::string> trackers;
    WallTime updated_at;
  };
  struct Outcome {
    std::string source;
    Result<std::vector<std::string>> trackers;
  };

  Status loadCache();
  Status saveCache() const;
  void run(ContextPtr ctx);
  // Blocks until a wake, the run context's end or `delay`; gives true on a
  // wake (taken).
  bool waitForWakeOr(const ContextPtr& ctx, Duration delay);
  void refresh(const ContextPtr& ctx);
  std::vector<Outcome> fetchAll(const ContextPtr& ctx, const std::vector<std::string>& sources) const;
  void publishCurrent() const;

  // Set at construction.
  const std::string cache_path_;
  const FetchFn fetch_;
  const PublishFn publish_;
  const std::shared_ptr<Clock> clock_;

  mutable std::shared_mutex mu_;
  bool enabled_ = false;                  // guarded by mu_
  std::vector<std::string> sources_;      // guarded by mu_; as configured, unchecked
  std::map<std::string, Entry> entries_;  // guarded by mu_; every source ever fetched
  bool wake_ = false;                     // guarded by mu_; the one-slot wake
  ContextPtr sleep_ctx_;                  // guarded by mu_; cancelled by a wake
  bool started_ = false;                  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  ContextPtr run_ctx_;                    // guarded by mu_
  std::thread runner_;                    // started under mu_; joined by Close
  std::once_flag close_once_;
};

// Publishes `trackers` into the settings: under `bt_config_mu` (write),
// reads the settings; the first time (until `tracker_subscriptions_migrated`
// is set) the subscription trackers (updater->Cached(), or `trackers`
// without an updater) leave `global_trackers` once there are any, or at
// once when there are no global trackers or no sources; then stores the
// normalised `trackers` as `tracker_subscription_trackers` through
// SettingsManager::Update, unless nothing changed. Null `settings`: nothing.
Status PublishSubscriptionTrackers(config::SettingsManager* settings, std::shared_mutex& bt_config_mu,
                                   const TrackerSubscriptionUpdater* updater,
                                   const std::vector<std::string>& trackers);

}  // namespace qorv::manager
