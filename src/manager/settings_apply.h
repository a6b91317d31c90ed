#pragma once
// SettingsApplication: applies a whole new settings record to the running
// program and stores it, and saves the browser extension's takeover filter.
//
// A save validates and normalises the record, prepares what can fail
// (the IP blocklist file) before anything changes, then, in this order:
// launch at login, the global speed limit, the write-cache pool, slow-worker
// culling of running downloads, the BitTorrent side (a new engine when a
// connection-level setting or the strict proxy changed, new inspectors when
// the inspection settings changed, neither for a rate-only change), the
// settings file with the blocklist, peer filter and tracker subscriptions
// installed beside it, and finally the BitTorrent rate and active limits.
// A failure to store puts launch at login back; the speed limit, cache size
// and culling switches keep the new values.
//
// Every save (and every other read-modify-write of the stored record made
// through Serialised) runs behind one save lock, so launch at login, the
// limiter and the stored record always come from the same save, and the
// takeover filter's compare-then-save is atomic: of two extension saves
// from the same base, the second one gets the resync error.
//
// Owned by the DownloadManager. Threads: any caller thread; the save lock
// is outermost in the manager's lock order (download_manager.h): taken
// before the BitTorrent task manager's operations lock, the metadata
// service's lifecycle lock, the BitTorrent-configuration lock and the
// settings store's locks, all of which a save may take inside it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/app_settings.h"
#include "config/settings_manager.h"
#include "downloader/cache_pool.h"
#include "manager/launch_at_login.h"
#include "manager/operation_admission.h"
#include "manager/worker_registry.h"
#include "network/speed_limiter.h"
#include "torrent/core/bt_manager.h"
#include "torrent/peers/ip_blocklist.h"

namespace qorv::manager {

// The refusal of a takeover-filter save whose base is stale. The error's
// payload (read it with Error::As) carries the stored filter, from which
// the caller resynchronises.
inline constexpr std::string_view kTakeoverFilterConflictMessage =
    "浏览器接管过滤规则已被主程序更新，请重新同步后再保存";
struct TakeoverFilterConflict {
  config::ExtensionTakeoverFilterSettings stored;
};

// The BitTorrent side a save reconfigures, implemented by the BitTorrent
// facade over its task manager, metadata service, blocklist, peer filter
// and tracker subscription updater. Called only from inside a save.
class BTSettingsTarget {
 public:
  virtual ~BTSettingsTarget() = default;
  // The BitTorrent-configuration lock: held for writing while the new
  // record is stored and the blocklist, peer filter and subscriptions are
  // installed; engine and inspector factories hold it for reading.
  virtual std::shared_mutex& ConfigMutex() = 0;
  // The blocklist for `path`: nothing when the installed list already
  // serves it, else the file read and parsed now (not installed).
  virtual Result<std::optional<torrent::PreparedIPBlocklist>> PrepareBlocklist(std::string_view path) = 0;
  // False without a BitTorrent task manager (no task database).
  virtual bool HasTaskManager() const = 0;
  // The task manager's engine reconfiguration (a context that never ends):
  // stops the running tasks, drops the engine, runs opts.apply, and
  // restarts the tasks when opts.resume_active is set or apply failed.
  virtual Status ReconfigureEngine(const torrent::EngineReconfigureOptions& opts) = 0;
  // The metadata service's inspector reconfiguration: cancels the running
  // inspections, waits until their inspectors are released and runs
  // `apply`; without a metadata service it runs `apply` directly.
  virtual Status ReconfigureInspectors(const std::function<Status()>& apply) = 0;
  virtual Status UpdateRateLimits(int64_t download, int64_t upload) = 0;
  // Values below 1 mean 5; `schedule` starts queued tasks up to the limit.
  virtual void SetMaxActiveTasks(int limit, bool schedule) = 0;
  // The three installations of the apply step, with ConfigMutex held.
  virtual void InstallBlocklist(const torrent::PreparedIPBlocklist& list) = 0;
  virtual void ReplacePeerFilter(const config::BTSettings& bt) = 0;
  virtual void ConfigureSubscriptions(const config::BTSettings& bt) = 0;
};

class SettingsApplication {
 public:
  struct Deps {
    OperationAdmission* admission = nullptr;  // the manager's gate; must outlive this
    config::SettingsManager* settings = nullptr;  // must outlive this
    std::shared_ptr<network::SpeedLimiter> limiter;
    // The login item; null leaves it alone.
    std::shared_ptr<const LaunchAtLogin> launch_at_login;
    // The engines of the running HTTP/FTP downloads (copied under the
    // worker registry's lock; switched after it is released).
    std::function<std::vector<DownloaderPtr>()> running_downloaders;
    // The write-cache pool; a null pool is skipped. Null: the global one.
    std::function<downloader::CachePoolPtr()> cache_pool;
    // The time stamped on a saved takeover filter; the real clock when null.
    std::shared_ptr<Clock> clock;
  };

  explicit SettingsApplication(Deps deps);
  SettingsApplication(const SettingsApplication&) = delete;
  SettingsApplication& operator=(const SettingsApplication&) = delete;

  // Installs the BitTorrent side (the facade's construction step); null
  // until then, and a save then only stores the record. Must not be called
  // while a save may run.
  void SetBTTarget(BTSettingsTarget* bt) { bt_ = bt; }

  // The settings save. Errors, first one ends it: the refusal
  // "应用正在退出或重置，无法保存设置", "设置不能为空", the settings store's
  // validation messages, BT_IP_BLOCKLIST_ERROR ("save_bt_settings", the new
  // path), the launch-at-login error, the BitTorrent reconfiguration's or
  // the settings store's error (launch at login then set back), and the
  // engine's refusal of new rate limits (settings already stored).
  Status Save(const config::AppSettings* next);

  // Normalises and validates `filter`; refuses when the stored filter's
  // updated_at differs from `base_updated_at` (both trimmed) with an error
  // with ErrorCode::kConflict carrying TakeoverFilterConflict; otherwise stamps updated_at (now, UTC,
  // RFC 3339 with nanoseconds) and saves the current settings with it.
  // Gives the filter as saved. Not admitted itself; the save inside is.
  Result<config::ExtensionTakeoverFilterSettings> SaveTakeoverFilter(
      std::string_view base_updated_at, const config::ExtensionTakeoverFilterSettings& filter);

  // Runs `edit` behind the save lock: for the manager's small edits of the
  // stored record (speed limit, concurrency limit) that must not interleave
  // with a save.
  void Serialised(const std::function<void()>& edit);

 private:
  // Save with save_mu_ held and admission taken.
  Status saveLocked(config::AppSettings next);
  // Step 15's three ways of running the apply step.
  Status applyBitTorrent(const config::AppSettings& old_settings, const config::AppSettings& next,
                         const std::function<Status()>& apply, bool* engine_rebuilt);
  // Stores the record and installs what goes with it, under ConfigMutex.
  Status applyStep(const config::AppSettings& next, const std::optional<torrent::PreparedIPBlocklist>& prepared);
  void applyRuntime(const config::AppSettings& next);

  // ---- set at construction ----
  const Deps deps_;
  BTSettingsTarget* bt_ = nullptr;  // set once by the facade, before any save

  // Outermost lock of the manager; held for a whole save.
  std::mutex save_mu_;
};

}  // namespace qorv::manager
