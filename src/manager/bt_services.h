#pragma once
// BTServices: the manager's BitTorrent side. It owns, for the life of the
// manager:
//   - the BitTorrent-configuration lock (read by the engine and inspector
//     factories for their whole run, written by the settings application);
//   - the IP blocklist upkeep and the peer filter, shared with every engine
//     client and inspector;
//   - the metadata service (always built, also without a task database);
//   - the BitTorrent task manager (only over a task database), with the
//     function values it is given: the engine factory, the default seed
//     policy, the preview resolver and remover, the update handlers;
//   - the tracker subscription updater (cache in the "bt" folder), which
//     downloads the lists through the strict proxy when one is configured
//     and publishes their trackers into the settings under the
//     configuration lock.
// The DownloadManager's BitTorrent operations (bt_tasks.cpp,
// bt_inspect.cpp) admit themselves, check and forward to these.
//
// Threads: the Open* steps run once, during construction, before the
// servers start; the parts they set are read without a lock afterwards.
// The factories run on the task manager's command threads (under its
// engine lock) and on the metadata service's inspection tasks. Lock order:
// the task manager's operations lock, then its engine lock, then the
// configuration lock, then the settings store's. Close runs at shutdown:
// the task manager (which stops every task and closes the engine) before
// the metadata service, both before the database closes. The subscription
// updater is closed on its own, first (CloseSubscriptions); it runs one
// thread of its own while started.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/settings_manager.h"
#include "manager/bt_blocklist.h"
#include "manager/bt_metadata.h"
#include "manager/bt_task_store.h"
#include "manager/operation_admission.h"
#include "manager/tracker_subscriptions.h"
#include "torrent/core/bt_manager.h"
#include "torrent/engine/engine_config.h"
#include "torrent/engine/inspector_client.h"
#include "torrent/peers/peer_filter.h"

namespace qorv::manager {

// Creates the download engine from its finished configuration; the real
// engine adapter unless a test installs another.
using BTEngineBuilder =
    std::function<Result<std::shared_ptr<torrent::DownloadEngine>>(torrent::LibtorrentEngineConfig config)>;

// (v1 info hash, v2 info hash) -> id of a stored task with either hash, or "".
using BTDuplicateLookup = std::function<Result<std::string>(const std::string& v1, const std::string& v2)>;

// Builds a magnet inspector from its finished configuration.
using BTInspectorBuilder =
    std::function<Result<torrent::InspectorClientPtr>(torrent::LibtorrentInspectorConfig config)>;

// What the manager hands the metadata service it builds.
struct BTMetadataServiceDeps {
  BTDuplicateLookup duplicate_lookup;
  torrent::InspectorFactory private_factory;  // no public peer discovery
  torrent::InspectorFactory public_factory;   // with it
};
using BTMetadataServiceFactory = std::function<std::unique_ptr<BTMetadataService>(BTMetadataServiceDeps deps)>;

class BTServices {
 public:
  struct Deps {
    config::SettingsManager* settings = nullptr;  // must outlive this
    OperationAdmission* admission = nullptr;      // must outlive this
    std::string data_dir{};                       // holds the "bt" folder
    std::shared_ptr<Clock> clock;                 // null: the real clock
    BTEngineBuilder engine_builder{};             // null: the engine adapter
    BTMetadataServiceFactory metadata_factory{};  // null: the engine's service
    BTInspectorBuilder inspector_builder{};       // null: the engine's inspector
  };

  explicit BTServices(Deps deps);
  ~BTServices();
  BTServices(const BTServices&) = delete;
  BTServices& operator=(const BTServices&) = delete;

  // ---- construction steps, in order ----
  // The blocklist named by the settings and the peer filter of the banned
  // peer ids, client names and addresses.
  void InitPeerPolicy(const config::BTSettings& bt);
  // The tracker subscription updater over the cache file, then its cached
  // trackers published into the settings once (a failure is logged).
  void OpenSubscriptions(const config::BTSettings& bt);
  void OpenMetadata(BTDuplicateLookup duplicate_lookup);
  // Builds the task manager over the database and carries out interrupted
  // deletes; on failure logs it and leaves no task manager.
  void OpenTasks(LmdbBTTaskStore::StoreGetter store, torrent::TaskUpdateHandler on_task,
                 torrent::TasksUpdateHandler on_tasks, int64_t max_active_tasks);
  // Restarts the complete tasks that seed (when BitTorrent is enabled).
  void ResumeStartupSeeding(const config::BTSettings& bt);
  // With the run context: the updater's first refresh, then one a day.
  void StartSubscriptions(const ContextPtr& ctx);
  // Cancels a refresh in progress and waits for the updater's thread.
  void CloseSubscriptions();

  // ---- parts, null when not built ----
  torrent::Manager* Tasks() const { return tasks_.get(); }
  BTMetadataService* Metadata() const { return metadata_.get(); }
  TrackerSubscriptionUpdater* Subscriptions() const { return subscriptions_.get(); }
  std::shared_mutex& ConfigMutex() { return config_mu_; }
  BTBlocklistUpkeep& Blocklist() { return blocklist_; }
  const std::shared_ptr<torrent::PeerFilter>& PeerFilter() const { return peer_filter_; }

  // ---- function values of the task manager ----
  // The engine factory: blocklist ready for the configured path (else
  // BT_IP_BLOCKLIST_ERROR "create_download_engine" with that path), strict
  // proxy resolved (else BT_ENGINE_ERROR), then the engine over the
  // settings' configuration with the global tracker provider, the proxy,
  // the blocklist and the peer filter.
  Result<std::shared_ptr<torrent::DownloadEngine>> NewEngine();
  // The inspector factories of the metadata service: blocklist ready
  // (else BT_IP_BLOCKLIST_ERROR "create_inspector_client" with the
  // configured path), strict proxy resolved (else
  // BT_INSPECTION_CLIENT_ERROR), then the inspector over the settings'
  // configuration with the proxy, the blocklist and the peer filter.
  Result<torrent::InspectorClientPtr> NewInspector(bool is_public);
  // Whether new tasks could be built now: under the configuration lock's
  // read side, BitTorrent is switched on, the blocklist is ready for the
  // configured path and the strict proxy settings resolve (the checks of
  // NewEngine, without building anything).
  bool ReadyForNewTasks();
  // The seed policy a new task gets, from the current settings.
  torrent::SeedPolicy DefaultSeedPolicy() const;
  // The effective global trackers of the current settings.
  std::vector<std::string> GlobalTrackers() const;

  // Closes the task manager, then the metadata service; failures appended.
  void Close(std::vector<Error>& errs);

 private:
  const Deps deps_;
  const std::string metainfo_dir_;
  std::shared_mutex config_mu_;
  BTBlocklistUpkeep blocklist_;
  // ---- set once during construction ----
  std::shared_ptr<torrent::PeerFilter> peer_filter_;
  std::unique_ptr<BTMetadataService> metadata_;
  std::unique_ptr<torrent::Manager> tasks_;
  std::unique_ptr<TrackerSubscriptionUpdater> subscriptions_;
};

}  // namespace qorv::manager
