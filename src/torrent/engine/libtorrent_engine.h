#pragma once
// LibtorrentEngine: the download engine of the BitTorrent task core
// (DownloadEngine), over two libtorrent sessions.
//
// Public tasks share the normal session; private torrents and tasks in the
// "pt" discovery mode share the private session, a client of its own with
// its own listening socket (a random port) and peer id, and no DHT, peer
// exchange or port mapping (session_kind.h). The normal session is built
// with the engine; the private one only for the first private task, so a
// process without one opens no second port and runs no second network
// thread or disk pool. Either closes when its last torrent has been
// dropped, and is built again (with a fresh tracker network scope) by the
// next task of its kind. Private tasks also get no DHT, peer exchange or
// local discovery per torrent and no global trackers.
//
// libtorrent's rate limits are per session: the engine gives each open
// session a share of the global limits, equal parts when the set of
// sessions or the limits change, and once a second shares them out again
// by what each session moved (rate_share.h), so the limits hold for all
// tasks together.
//
// AddTask opens the task's storage before libtorrent sees the torrent
// (libtorrent's add cannot fail on storage), registers it for the
// session's disk back-end (one registry, shared by both sessions' disk
// back-ends), adds the torrent without trackers, and starts the task's own
// announcer for its HTTP, HTTPS and UDP trackers plus a stable per-task
// choice of global trackers; the announcer reports the session's port and
// peer id.
//
// Threads: AddTask, Close and UpdateRateLimits come from the task core's
// serialised commands; handles drop from stop workers and release their
// session through the engine. mu_ guards the session slots; it is held
// from the choice of the session to the end of libtorrent's add, while an
// idle session is closed and while the shares are set, and never while a
// handle's policy lock is held. Each session's alert pump routes seeding
// alerts to the announcers, counts blocked peers and feeds the session's
// rate meter. The engine's upkeep thread (owned, joined by the destructor)
// rebuilds libtorrent's ip_filter for every session when the blocklist
// changes, always allowing the web-seed gateway, and shares the rate
// limits out once a second. Close closes the normal session and then the
// private one, each its tracker scope first.
//
// Web seeds: each task's url-list and magnet "ws=" sources form a source
// pool; libtorrent gets one url seed on our loopback gateway, whose
// transport rotates over the sources, fails over, fetches large ranges in
// parallel segments, and counts the bytes (its rate is its session's
// limit, since the gateway is in the global peer class). A piece failing
// its hash strikes the source that served it. In strict SOCKS5 mode the
// sources go to libtorrent directly, so they are reached through the proxy.

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/ip_filter.hpp>

#include "torrent/core/bt_download_engine.h"
#include "torrent/engine/half_open_limit.h"
#include "torrent/engine/engine_config.h"
#include "torrent/engine/engine_session.h"
#include "torrent/engine/listen_retry.h"
#include "torrent/engine/metadata_only_slot.h"
#include "torrent/engine/session_kind.h"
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
struct LibtorrentTorrentParts;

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

  // The port peers reach the session of that kind on; 0 without one.
  uint16_t ListenPort(SessionKind kind = SessionKind::kNormal) const;
  // Whether a session of that kind is open (it closes when idle).
  bool HasSession(SessionKind kind = SessionKind::kNormal) const;

 private:
  struct Client;
  struct AddState;
  LibtorrentEngine(LibtorrentEngineConfig cfg, LibtorrentEngineOptions options);

  Result<std::shared_ptr<Client>> clientLocked(SessionKind kind);
  Result<std::shared_ptr<Client>> newClient(SessionKind kind);
  Status releaseClient(const std::shared_ptr<Client>& client, const std::string& task_id);
  void onAlert(Client& client, const lt::alert& a);
  // The upkeep thread: blocklist changes, and the rate share once a second.
  void runUpkeep();
  void applyFilter(const IPBlocklistSnapshotPtr& snap);
  // The open sessions, normal first.
  std::vector<std::shared_ptr<Client>> openClientsLocked() const;
  // Gives the open sessions equal parts of the limits, or (`scale`) their
  // shares scaled from the old limits.
  void resetSharesLocked(bool scale, int64_t old_download, int64_t old_upload);
  // Shares the limits out by what each session moved since the last round,
  // and asks every session for the figures of the next one.
  void rebalanceSharesLocked();
  std::vector<std::string> currentGlobalTrackers() const;
  // AddTask's steps once the metainfo and the storage are ready, in order.
  struct WebSeedSetup;
  EngineAddResult addPrepared(const Task& task, AddState& st);
  WebSeedSetup setUpWebSeeds(const Task& task, const AddState& st);
  Result<std::pair<std::shared_ptr<Client>, lt::torrent_handle>> addToSession(const Task& task, SessionKind kind,
                                                                              lt::add_torrent_params atp);
  std::unique_ptr<TrackerAnnouncer> startAnnouncer(const Task& task, std::vector<std::string> urls,
                                                   std::shared_ptr<TrackerStatusStore> statuses,
                                                   std::shared_ptr<TorrentAnnounceSource> source,
                                                   const Client& client) const;
  void bindToClient(LibtorrentTorrentParts& parts, const std::shared_ptr<Client>& client,
                    const lt::torrent_handle& handle, const std::string& task_id);

  // ---- Set at construction. ----
  const LibtorrentEngineConfig cfg_;
  const LibtorrentEngineOptions options_;
  const std::shared_ptr<TaskStorageRegistry> registry_ = TaskStorageRegistry::Create();
  const std::shared_ptr<MetadataOnlyStorage> metadata_only_ = std::make_shared<MetadataOnlyStorage>();
  const std::shared_ptr<PeerDiagnostics> diagnostics_ = std::make_shared<PeerDiagnostics>();
  const std::shared_ptr<TrackerStatusRegistry> tracker_statuses_ = std::make_shared<TrackerStatusRegistry>();
  const std::shared_ptr<TrackerAnnounceLimiter> limiter_;
  // The peer id of each kind of session, kept for the engine's life (a
  // rebuilt session has the same).
  const std::array<Hash20, kSessionKinds> peer_ids_;
  // The half-open limits, shared by the torrents of every client of this
  // engine (half_open_limit.h).
  const std::shared_ptr<HalfOpenBudget> half_open_ = std::make_shared<HalfOpenBudget>(
      cfg_.MaxHalfOpenConnectionsPerTask, cfg_.MaxTotalHalfOpenConnections, cfg_.MaxPeerConnectionsPerTask);

  mutable std::mutex mu_;
  // ---- Guarded by mu_. ----
  std::array<std::shared_ptr<Client>, kSessionKinds> clients_;  // by SessionKind
  bool closed_ = false;
  int64_t download_limit_ = 0;
  int64_t upload_limit_ = 0;

  // The blocklist's libtorrent form, rebuilt on the upkeep thread.
  // filter_mu_ may be taken while mu_ is held, never the other way round.
  std::mutex filter_mu_;
  std::condition_variable filter_cv_;
  IPBlocklistSnapshotPtr pending_snapshot_;  // guarded by filter_mu_
  bool have_pending_ = false;                // guarded by filter_mu_
  bool stop_upkeep_ = false;                 // guarded by filter_mu_
  std::shared_ptr<const lt::ip_filter> ip_filter_;  // guarded by filter_mu_; null: allow all
  // The loopback web-seed gateway (none in strict SOCKS5 mode, where
  // libtorrent's connections all go to the proxy) and the pooled transport
  // to the real sources; set before the upkeep thread starts.
  std::unique_ptr<WebSeedGateway> gateway_;
  std::shared_ptr<network::RoundTripper> web_seed_base_;
  int blocklist_listener_ = 0;
  std::thread upkeep_thread_;
};

}  // namespace qorv::torrent
