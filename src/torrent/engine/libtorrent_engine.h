#pragma once
// LibtorrentEngine: the download engine of the BitTorrent task core
// (DownloadEngine), over one libtorrent session.
//
// One session serves every task, private ones included: libtorrent's rate
// limits are per session, so one session is what makes the speed limits
// hold for all tasks together. Private tasks (the private flag or the "pt"
// discovery mode) get no DHT, peer exchange or local discovery per torrent
// and no global trackers. The session is built with the engine, closed
// when its last torrent has been dropped, and built again (with a fresh
// tracker network scope) by the next task.
//
// AddTask opens the task's storage before libtorrent sees the torrent
// (libtorrent's add cannot fail on storage), registers it for the
// session's disk back-end, adds the torrent without trackers, and starts
// the task's own announcer for its HTTP, HTTPS and UDP trackers plus a
// stable per-task choice of global trackers.
//
// Threads: AddTask, Close and UpdateRateLimits come from the task core's
// serialised commands; handles drop from stop workers and release their
// session through the engine. mu_ guards the session slot; it is held from
// the choice of the session to the end of libtorrent's add, and while an
// idle session is closed, and never while a handle's policy lock is held.
// The session's alert pump routes seeding alerts to the announcers and
// counts blocked peers; a filter thread rebuilds libtorrent's ip_filter
// when the blocklist changes, always allowing the web-seed gateway.
//
// Web seeds: each task's url-list and magnet "ws=" sources form a source
// pool; libtorrent gets one url seed on our loopback gateway, whose
// transport rotates over the sources, fails over, fetches large ranges in
// parallel segments, and counts the bytes (its rate is libtorrent's global
// limit, since the gateway is in the global peer class). A piece failing
// its hash strikes the source that served it. In strict SOCKS5 mode the
// sources go to libtorrent directly, so they are reached through the proxy.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <libtorrent/ip_filter.hpp>

#include "torrent/core/bt_contracts.h"
#include "torrent/engine/half_open_limit.h"
#include "torrent/engine/engine_config.h"
#include "torrent/engine/engine_session.h"
#include "torrent/engine/listen_retry.h"
#include "torrent/engine/metadata_only_slot.h"
#include "torrent/engine/task_storage_registry.h"
#include "torrent/peers/announce_limiter.h"
#include "torrent/peers/ip_blocklist.h"
#include "torrent/peers/peer_diagnostics.h"
#include "torrent/peers/tracker_announcer.h"
#include "torrent/peers/tracker_network_scope.h"
#include "torrent/peers/tracker_status.h"
#include "torrent/peers/web_seed_drain.h"
#include "torrent/peers/web_seed_pool.h"
#include "torrent/engine/web_seed_gateway.h"

namespace qorv::torrent {

class TorrentAnnounceSource;

// What tests and the benchmark change; production uses the defaults.
struct LibtorrentEngineOptions {
  ListenPortSource ports = RandomListenRetryPort;
  // The task manager's metainfo folder, where checkpoints must lie; empty:
  // the folder of each task's own metainfo file.
  std::string metainfo_dir;
  std::chrono::nanoseconds detach_wait = std::chrono::seconds(30);
  // Passed to every announcer (tests shorten UDP waits, name local
  // addresses).
  std::function<void(TrackerNetwork&)> tune_tracker_network;
  std::function<std::vector<boost::asio::ip::address>()> local_addresses;
  // Pieces in a sequential task's window; 0: as many as cover 64 MiB
  // (tests shrink it to make the window move often).
  int sequential_window_pieces = 0;
  // Changes the session settings last (tests raise limits).
  std::function<void(lt::settings_pack&)> tweak_settings;
  // The transport web-seed sources are reached through; null: our own
  // pooled client (tests count or fake exchanges).
  std::shared_ptr<network::RoundTripper> web_seed_transport;
  // Renames every task storage's data files; null: the confined rename
  // (tests hold a promotion to see what is reported meanwhile).
  detail::RenameFn rename_task_file;
};

class LibtorrentEngine final : public DownloadEngine, public std::enable_shared_from_this<LibtorrentEngine> {
 public:
  // BT_ENGINE_ERROR: "configure_download_rate_limit" (a negative limit),
  // "configure_webseed_connections" (outside 0..8), "create_download_client"
  // and the settings steps of DownloadSessionSettings.
  static Result<std::shared_ptr<LibtorrentEngine>> New(LibtorrentEngineConfig cfg, LibtorrentEngineOptions options = {});
  ~LibtorrentEngine() override;

  EngineAddResult AddTask(const Task& task, std::string_view metainfo) override;
  Status Close() override;
  Status UpdateRateLimits(int64_t download, int64_t upload) override;

  // The port peers reach the current session on; 0 without a session.
  uint16_t ListenPort() const;
  const std::shared_ptr<PeerDiagnostics>& Diagnostics() const { return diagnostics_; }
  // Whether a session is open (it closes when idle).
  bool HasSession() const;

 private:
  struct Client;
  struct AddState;
  LibtorrentEngine(LibtorrentEngineConfig cfg, LibtorrentEngineOptions options);

  Result<std::shared_ptr<Client>> clientLocked();
  Result<std::shared_ptr<Client>> newClient();
  Status releaseClient(const std::shared_ptr<Client>& client, const std::string& task_id);
  void onAlert(Client& client, const lt::alert& a);
  void runFilterUpdates();
  std::vector<std::string> currentGlobalTrackers() const;
  EngineAddResult addPrepared(const Task& task, AddState& st);
  struct WebSeedSetup {
    std::shared_ptr<WebSeedSourcePool> pool;
    std::shared_ptr<WebSeedRequestDrain> drain;
    std::shared_ptr<WebSeedGateway::Route> route;
    std::vector<std::string> url_seeds;  // what libtorrent gets
  };
  WebSeedSetup setUpWebSeeds(const Task& task, const AddState& st);

  // ---- Set at construction. ----
  const LibtorrentEngineConfig cfg_;
  const LibtorrentEngineOptions options_;
  const std::shared_ptr<TaskStorageRegistry> registry_ = TaskStorageRegistry::Create();
  const std::shared_ptr<MetadataOnlyStorage> metadata_only_ = std::make_shared<MetadataOnlyStorage>();
  const std::shared_ptr<PeerDiagnostics> diagnostics_ = std::make_shared<PeerDiagnostics>();
  const std::shared_ptr<TrackerStatusRegistry> tracker_statuses_ = std::make_shared<TrackerStatusRegistry>();
  const std::shared_ptr<TrackerAnnounceLimiter> limiter_;
  const Hash20 peer_id_;
  // The half-open limits, shared by the torrents of every client of this
  // engine (half_open_limit.h).
  const std::shared_ptr<HalfOpenBudget> half_open_ = std::make_shared<HalfOpenBudget>(
      cfg_.MaxHalfOpenConnectionsPerTask, cfg_.MaxTotalHalfOpenConnections, cfg_.MaxPeerConnectionsPerTask);

  mutable std::mutex mu_;
  // ---- Guarded by mu_. ----
  std::shared_ptr<Client> client_;
  bool closed_ = false;
  int64_t download_limit_ = 0;
  int64_t upload_limit_ = 0;

  // The blocklist's libtorrent form, rebuilt on the filter thread.
  std::mutex filter_mu_;
  std::condition_variable filter_cv_;
  IPBlocklistSnapshotPtr pending_snapshot_;  // guarded by filter_mu_
  bool have_pending_ = false;                // guarded by filter_mu_
  bool stop_filter_ = false;                 // guarded by filter_mu_
  std::shared_ptr<const lt::ip_filter> ip_filter_;  // guarded by filter_mu_; null: allow all
  // The loopback web-seed gateway (none in strict SOCKS5 mode, where
  // libtorrent's connections all go to the proxy) and the pooled transport
  // to the real sources; set before the filter thread starts.
  std::unique_ptr<WebSeedGateway> gateway_;
  std::shared_ptr<network::RoundTripper> web_seed_base_;
  int blocklist_listener_ = 0;
  std::thread filter_thread_;
};

}  // namespace qorv::torrent
