// The manager's BitTorrent side: its construction steps, the function
// values handed to the BitTorrent task manager, and its close.

#include "manager/bt_services.h"

#include <algorithm>
#include <mutex>

#include "base/file_util.h"
#include "base/logger.h"
#include "manager/bt_config.h"
#include "manager/bt_metadata_service.h"
#include "torrent/core/error.h"
#include "torrent/engine/libtorrent_engine.h"
#include "torrent/engine/libtorrent_inspector_client.h"

namespace qorv::manager {

namespace {
// Builds the manager's BitTorrent parts in steps and gives them callbacks that lead back into this
// object. Engines and inspectors are made on demand: a factory takes the configuration lock
// shared, copies the current settings, checks the blocklist, resolves the proxy and only then
// builds. A writer holding the lock exclusively therefore cannot change settings between the
// checks and the build. Because the callbacks capture this, the parts must stop before the object
// goes away.
constexpr std::string_view kCreateEngineOperation = "create_download_engine";

// With data_dir "/data" this gives the folder bt/metainfo below it. The task manager and the
// engine both receive this path, so they work on the same files.
std::string metainfoDirOf(const std::string& data_dir) { return JoinPath(JoinPath(data_dir, "bt"), "metainfo"); }
}  // namespace

// Members are initialised in declaration order: deps_ must stay ahead of metainfo_dir_ and
// blocklist_, which read it, and config_mu_ ahead of blocklist_, which keeps its address.
// configured_path asks the settings on each call, so it follows a changed path.
BTServices::BTServices(Deps deps)
    : deps_(std::move(deps)),
      metainfo_dir_(metainfoDirOf(deps_.data_dir)),
      blocklist_(BTBlocklistUpkeep::Deps{
          .admission = deps_.admission,
          .bt_config_mu = &config_mu_,
          .configured_path = [settings = deps_.settings] { return settings->Get().BT.IPBlocklistPath; },
          .clock = deps_.clock,
      }) {}

// The updater stops first because its publish callback uses this object's lock and settings. Close
// errors have no receiver here and are dropped. After an explicit Close the parts are closed a
// second time, since their pointers stay set.
BTServices::~BTServices() {
  CloseSubscriptions();
  std::vector<Error> ignored;
  Close(ignored);
}

// Must run before an engine or inspector is built: the factories copy the peer_filter_ pointer, so
// an earlier client would keep a null filter.
void BTServices::InitPeerPolicy(const config::BTSettings& bt) {
  blocklist_.Initialize(bt.IPBlocklistPath);
  // The session plugin closes the connections a rule change blocks on its
  // own tick, so the filter needs no close callback.
  peer_filter_ = std::make_shared<torrent::PeerFilter>(bt.BannedPeerIDs, bt.BannedClientNames, bt.BannedPeerIPs);
}

void BTServices::OpenSubscriptions(const config::BTSettings& bt) {
  config::SettingsManager* settings = deps_.settings;
  auto fetch = [settings](const ContextPtr& ctx, const std::string& source) -> Result<std::vector<std::string>> {
    // In strict mode the lists come through the configured proxy too.
    const config::AppSettings current = settings->Get();
    // Resolved anew for each fetch, so a proxy change counts from the next download. If it cannot
    // be resolved the fetch fails instead of going out directly.
    auto proxy = resolveBTProxyConfig(&current);
    if (!proxy) return Fail(proxy.error());
    return FetchTrackerSubscription(ctx, source, *proxy);
  };
  // subscriptions_ is still null here; the callback reads it when it runs, not when it is created.
  auto publish = [this](const std::vector<std::string>& trackers) {
    return PublishSubscriptionTrackers(deps_.settings, config_mu_, subscriptions_.get(), trackers);
  };
  subscriptions_ = std::make_unique<TrackerSubscriptionUpdater>(TrackerSubscriptionCachePath(deps_.data_dir),
                                                                std::move(fetch), std::move(publish), bt);
  // Publishing the cache now makes trackers from an earlier run usable before StartSubscriptions
  // begins a refresh.
  if (Status st = PublishSubscriptionTrackers(settings, config_mu_, subscriptions_.get(), subscriptions_->Cached());
      !st) {
    Logf("[BT Tracker] 保存订阅 Tracker 缓存失败: {}", st.error());
  }
}

void BTServices::StartSubscriptions(const ContextPtr& ctx) {
  if (subscriptions_ != nullptr) subscriptions_->Start(ctx);
}

void BTServices::CloseSubscriptions() {
  if (subscriptions_ != nullptr) subscriptions_->Close();
}

void BTServices::OpenMetadata(BTDuplicateLookup duplicate_lookup) {
  BTMetadataServiceDeps deps{
      .duplicate_lookup = std::move(duplicate_lookup),
      .private_factory = [this] { return NewInspector(false); },
      .public_factory = [this] { return NewInspector(true); },
  };
  metadata_ = deps_.metadata_factory ? deps_.metadata_factory(std::move(deps))
                                     : NewEngineMetadataService(std::move(deps), deps_.clock);
}

void BTServices::OpenTasks(LmdbBTTaskStore::StoreGetter store, torrent::TaskUpdateHandler on_task,
                           torrent::TasksUpdateHandler on_tasks, int64_t max_active_tasks) {
  torrent::ManagerOptions o;
  o.context = Context::Background();
  o.store = std::make_shared<LmdbBTTaskStore>(std::move(store));
  o.metainfo_dir = metainfo_dir_;
  o.resolve_preview = [this](const std::string& token) -> Result<std::shared_ptr<const torrent::PreviewSource>> {
    // Checked at call time, so a task manager without a metadata service gets a coded failure
    // instead of a null dereference.
    if (metadata_ == nullptr) {
      return Fail(torrent::NewErrorText(torrent::kErrMetadataServiceClosed, "resolve_metadata_preview", "", "",
                                        "BT 元数据服务未初始化"));
    }
    return metadata_->ResolvePreview(token);
  };
  o.remove_preview = [this](const std::string& token) {
    if (metadata_ != nullptr) metadata_->RemovePreview(token);
  };
  o.seed_policy = [this] { return DefaultSeedPolicy(); };
  o.engine_factory = [this] { return NewEngine(); };
  o.on_task_updated = std::move(on_task);
  o.on_tasks_updated = std::move(on_tasks);
  // Clamped before narrowing to int, since a large 64-bit value could otherwise change in the
  // cast: -5 becomes 0, 3 stays 3 and 5000000 becomes 1048576.
  o.max_active_tasks = static_cast<int>(std::clamp<int64_t>(max_active_tasks, 0, 1 << 20));
  o.clock = deps_.clock;
  o.storage = std::make_shared<BTStorageServices>();
  auto built = torrent::Manager::New(std::move(o));
  if (!built) {
    Logf("[Manager] BT 任务管理器初始化失败: {}", built.error());
    return;
  }
  tasks_ = std::move(*built);
  // tasks_ is already set, so an incomplete recovery is logged and the task manager stays in use.
  if (auto st = tasks_->RecoverPendingDeletes(Context::Background()); !st) {
    Logf("[Manager] BT 删除意图恢复未全部完成: {}", st.error());
  }
}

void BTServices::ResumeStartupSeeding(const config::BTSettings& bt) {
  if (tasks_ == nullptr || !bt.Enabled) return;
  if (auto st = tasks_->ResumeStartupSeeding(); !st) {
    Logf("[Manager] BT 做种任务启动恢复未全部完成: {}", st.error());
  }
}

Result<std::shared_ptr<torrent::DownloadEngine>> BTServices::NewEngine() {
  // Held until return. Shared mode lets several factories run at once, while a writer waits for
  // the build to finish.
  std::shared_lock lock(config_mu_);
  const config::AppSettings settings = deps_.settings->Get();
  const std::string& path = settings.BT.IPBlocklistPath;
  std::shared_ptr<torrent::IPBlocklist> blocklist = blocklist_.Blocklist();
  // A missing blocklist counts as not ready, so no engine is built without one. The check uses the
  // path from the same settings copy as the rest of the configuration.
  Status ready = blocklist ? blocklist->ReadyFor(path) : Fail(Error::New("BT IP blocklist 未初始化"));
  if (!ready) return Fail(torrent::NewError(torrent::kErrIPBlocklist, kCreateEngineOperation, "", path, ready.error()));
  auto proxy = resolveBTProxyConfig(&settings);
  if (!proxy) return Fail(torrent::NewError(torrent::kErrEngine, kCreateEngineOperation, "", "", proxy.error()));

  torrent::LibtorrentEngineConfig cfg = buildBTDownloadConfig(settings.BT);
  // The trackers are read whenever the engine asks, so it can see later settings. The proxy below
  // is a copied value, fixed when the engine is built.
  cfg.GlobalTrackerProvider = [this] { return GlobalTrackers(); };
  cfg.Proxy = *proxy;
  cfg.IPBlocklist = std::move(blocklist);
  cfg.PeerFilter = peer_filter_;
  // A custom builder replaces only this last step; it receives the same checked configuration as
  // the real engine.
  if (deps_.engine_builder) return deps_.engine_builder(std::move(cfg));
  torrent::LibtorrentEngineOptions options;
  options.metainfo_dir = metainfo_dir_;
  auto engine = torrent::LibtorrentEngine::New(std::move(cfg), std::move(options));
  if (!engine) return Fail(engine.error());
  return std::shared_ptr<torrent::DownloadEngine>(std::move(*engine));
}

// The answer holds only while the lock is held. Settings may change right after the return, which
// is why NewEngine repeats the blocklist and proxy checks.
bool BTServices::ReadyForNewTasks() {
  std::shared_lock lock(config_mu_);
  const config::AppSettings settings = deps_.settings->Get();
  if (!settings.BT.Enabled) return false;
  std::shared_ptr<torrent::IPBlocklist> blocklist = blocklist_.Blocklist();
  if (!blocklist || !blocklist->ReadyFor(settings.BT.IPBlocklistPath)) return false;
  return resolveBTProxyConfig(&settings).has_value();
}

// Follows NewEngine's order of checks with its own error codes. is_public affects only the base
// configuration; blocklist, proxy and peer filter apply to both kinds.
Result<torrent::InspectorClientPtr> BTServices::NewInspector(bool is_public) {
  constexpr std::string_view op = "create_inspector_client";
  std::shared_lock lock(config_mu_);
  const config::AppSettings settings = deps_.settings->Get();
  const std::string& path = settings.BT.IPBlocklistPath;
  std::shared_ptr<torrent::IPBlocklist> blocklist = blocklist_.Blocklist();
  Status ready = blocklist ? blocklist->ReadyFor(path) : Fail(Error::New("BT IP blocklist 未初始化"));
  if (!ready) return Fail(torrent::NewError(torrent::kErrIPBlocklist, op, "", path, ready.error()));
  auto proxy = resolveBTProxyConfig(&settings);
  if (!proxy) return Fail(torrent::NewError(torrent::kErrInspectionClient, op, "", "", proxy.error()));
  torrent::LibtorrentInspectorConfig cfg = buildBTInspectorConfig(is_public, settings.BT);
  cfg.Proxy = *proxy;
  cfg.IPBlocklist = std::move(blocklist);
  cfg.PeerFilter = peer_filter_;
  if (deps_.inspector_builder) return deps_.inspector_builder(std::move(cfg));
  return torrent::NewLibtorrentInspectorClient(std::move(cfg));
}

torrent::SeedPolicy BTServices::DefaultSeedPolicy() const {
  // One copy supplies all three fields, so a concurrent save cannot mix old and new values in a
  // policy.
  const config::BTSettings bt = deps_.settings->Get().BT;
  torrent::SeedPolicy policy;
  policy.Enabled = bt.SeedAfterDownload;
  policy.MaxRatio = bt.DefaultSeedRatio;
  policy.MaxDuration = bt.DefaultSeedTimeSeconds;
  return policy;
}

// Takes no configuration lock, so a call made while NewEngine holds it cannot lock the same
// shared_mutex twice on one thread.
std::vector<std::string> BTServices::GlobalTrackers() const {
  return effectiveBTGlobalTrackers(deps_.settings->Get().BT);
}

// Tasks close first because their preview callbacks reach into metadata_. A failure there is
// recorded and does not keep the metadata service from closing; if both fail, errs gains two
// entries in that order.
void BTServices::Close(std::vector<Error>& errs) {
  if (tasks_ != nullptr) {
    if (auto st = tasks_->Close(); !st) errs.push_back(Wrapf("关闭 BT 任务管理器: {}", st.error()));
  }
  if (metadata_ != nullptr) {
    if (auto st = metadata_->Close(); !st) errs.push_back(Wrapf("关闭 BT metadata 服务: {}", st.error()));
  }
}

}  // namespace qorv::manager
