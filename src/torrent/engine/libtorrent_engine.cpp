/*
 * Brings up the sessions' shared machinery, keeps the IP filter and rate shares current on one
 * upkeep thread, and tears it all down again. A blocklist snapshot travels from the change
 * listener through pending_snapshot_ to applyFilter, which stores the built filter for later
 * sessions and pushes it to the open ones. Rate limits are stored under mu_ and divided by the
 * share functions, while alerts are passed on to announce sources, web-seed pools and rate meters.
 * Construction waits for the first filter before it opens a session. Shutdown closes the sessions
 * first and joins the upkeep thread last.
 */
#include "torrent/engine/libtorrent_engine.h"

#include <libtorrent/alert_types.hpp>

#include "base/logger.h"
#include "base/quote.h"
#include "torrent/core/error.h"
#include "torrent/engine/session_settings.h"
#include "torrent/engine/task_disk_io.h"
#include "torrent/engine/torrent_announce_source.h"
#include "torrent/engine/detail/engine_client.h"
#include "torrent/peers/web_seed_transport.h"

namespace qorv::torrent {

namespace {

constexpr int kMaxWebSeedConnectionsPerTask = 8;

// Zero passes; only a negative value in either direction is refused, and always under the download
// operation's name.
Status checkLimits(int64_t download, int64_t upload) {
  if (download < 0 || upload < 0) {
    return Fail(NewErrorText(kErrEngine, "configure_download_rate_limit", "", "", "BT 下载和上传限速不能为负数"));
  }
  return Ok();
}

// How often the limits are shared out again between the sessions.
constexpr std::chrono::seconds kRateShareInterval{1};

}  // namespace

Error EngineClosedError(std::string_view operation) {
  return NewErrorText(kErrManagerClosed, operation, "", "", "BT 下载引擎已关闭");
}

Result<std::shared_ptr<LibtorrentEngine>> LibtorrentEngine::New(LibtorrentEngineConfig cfg,
                                                                       LibtorrentEngineOptions options) {
  if (auto st = checkLimits(cfg.MaxDownloadSpeed, cfg.MaxUploadSpeed); !st) return Fail(st.error());
  // Zero selects one connection, so 0 becomes 1 and 8 is kept, while -1 and 9 fail below.
  if (cfg.MaxWebSeedConnectionsPerTask == 0) cfg.MaxWebSeedConnectionsPerTask = 1;
  if (cfg.MaxWebSeedConnectionsPerTask < 1 || cfg.MaxWebSeedConnectionsPerTask > kMaxWebSeedConnectionsPerTask) {
    return Fail(NewError(kErrEngine, "configure_webseed_connections", "", "",
                         Errorf("WebSeed 每任务连接数必须在 1 到 {} 之间", kMaxWebSeedConnectionsPerTask)));
  }
  std::shared_ptr<LibtorrentEngine> e(new LibtorrentEngine(std::move(cfg), std::move(options)));
  e->web_seed_base_ = e->options_.web_seed_transport ? e->options_.web_seed_transport : NewWebSeedBaseTransport();
  // The gateway must exist before the upkeep thread starts, because applyFilter reads gateway_
  // without a lock to add its address to the allowed ones.
  if (!e->cfg_.Proxy) {
    auto gw = WebSeedGateway::Start();
    if (!gw) return Fail(NewError(kErrEngine, "start_webseed_gateway", "", "", gw.error()));
    e->gateway_ = std::move(*gw);
  }
  if (e->cfg_.IPBlocklist) {
    // The blocklist keeps the listener, so a strong pointer here would keep the engine alive for
    // as long as it stays registered.
    std::weak_ptr<LibtorrentEngine> weak = e;
    {
      std::lock_guard lock(e->filter_mu_);
      e->pending_snapshot_ = e->cfg_.IPBlocklist->Current();
      e->have_pending_ = true;
    }
    e->blocklist_listener_ = e->cfg_.IPBlocklist->AddChangeListener([weak](const IPBlocklistSnapshotPtr& snap) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->filter_mu_);
      self->pending_snapshot_ = snap;
      self->have_pending_ = true;
      self->filter_cv_.notify_all();
    });
  }
  // The thread gets a raw pointer so that it does not own the engine; the destructor's join keeps
  // that pointer valid.
  e->upkeep_thread_ = std::thread([raw = e.get()] { raw->runUpkeep(); });
  {
    // The first session must not open before the blocklist is in force.
    std::unique_lock lock(e->filter_mu_);
    e->filter_cv_.wait(lock, [&] { return !e->have_pending_; });
  }
  std::lock_guard lock(e->mu_);
  auto client = e->newClient(SessionKind::kNormal);
  // On failure closed_ makes the destructor's Close a no-op. The lock was declared after e, so it
  // is released before the engine is destroyed.
  if (!client) {
    e->closed_ = true;
    return Fail(client.error());
  }
  e->clients_[static_cast<size_t>(SessionKind::kNormal)] = *client;
  // There are no earlier shares to scale, so the split starts from equal parts, and the single
  // open session gets the whole limit.
  e->resetSharesLocked(false, 0, 0);
  return e;
}

LibtorrentEngine::LibtorrentEngine(LibtorrentEngineConfig cfg, LibtorrentEngineOptions options)
    : cfg_(std::move(cfg)),
      options_(std::move(options)),
      limiter_(std::make_shared<TrackerAnnounceLimiter>()),
      peer_ids_{NewAnnouncePeerID(cfg_.Identity.BEP20Prefix), NewAnnouncePeerID(cfg_.Identity.BEP20Prefix)} {
  download_limit_ = cfg_.MaxDownloadSpeed;
  upload_limit_ = cfg_.MaxUploadSpeed;
}

// The stop flag is set under filter_mu_, so the upkeep thread cannot miss it between testing its
// condition and going to sleep. The thread is not joinable when New failed before starting it.
LibtorrentEngine::~LibtorrentEngine() {
  (void)Close();
  if (cfg_.IPBlocklist && blocklist_listener_ != 0) cfg_.IPBlocklist->RemoveChangeListener(blocklist_listener_);
  {
    std::lock_guard lock(filter_mu_);
    stop_upkeep_ = true;
    filter_cv_.notify_all();
  }
  if (upkeep_thread_.joinable()) upkeep_thread_.join();
}

void LibtorrentEngine::runUpkeep() {
  auto next_share = std::chrono::steady_clock::now() + kRateShareInterval;
  std::unique_lock lock(filter_mu_);
  for (;;) {
    // Wakes for a stop, a pending snapshot or the share deadline, whichever comes first. The
    // snapshot branch leaves next_share alone, so filter work does not push the next share round
    // back.
    filter_cv_.wait_until(lock, next_share, [&] { return stop_upkeep_ || have_pending_; });
    if (stop_upkeep_) return;
    if (have_pending_) {
      // The move empties pending_snapshot_ while have_pending_ stays true; applyFilter uses this
      // to tell whether a newer snapshot arrived during the build.
      IPBlocklistSnapshotPtr snap = std::move(pending_snapshot_);
      lock.unlock();
      applyFilter(snap);
      lock.lock();
      filter_cv_.notify_all();
      continue;
    }
    // Counted from now, not from the old deadline, so late rounds do not pile up: one due at 5.0 s
    // that runs at 7.2 s is followed by one at 8.2 s.
    next_share = std::chrono::steady_clock::now() + kRateShareInterval;
    // filter_mu_ must be released before mu_ is taken, since the permitted order is mu_ first.
    lock.unlock();
    {
      std::lock_guard engine_lock(mu_);
      rebalanceSharesLocked();
    }
    lock.lock();
  }
}

void LibtorrentEngine::applyFilter(const IPBlocklistSnapshotPtr& snap) {
  std::shared_ptr<const lt::ip_filter> filter;
  if (snap) {
    // The snapshot's shared filter, with the gateway allowed on a copy.
    std::vector<boost::asio::ip::address> allowed;
    if (gateway_) allowed.push_back(gateway_->Address());
    // Without a gateway the snapshot's own filter is shared and no copy is made.
    filter = allowed.empty() ? snap->EngineFilter() : std::make_shared<const lt::ip_filter>(ToIPFilter(*snap, allowed));
  }
  {
    std::lock_guard lock(filter_mu_);
    // Set before reading the sessions: a session built from here on takes
    // this filter itself.
    ip_filter_ = filter;
    // A newer snapshot may have come meanwhile; it is applied next round.
    if (!pending_snapshot_) have_pending_ = false;
  }
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard engine_lock(mu_);
    clients = openClientsLocked();
  }
  // Runs outside mu_ on shared pointers, which keep each client alive meanwhile. A null filter is
  // sent as an empty one, which clears earlier rules.
  for (const auto& client : clients) client->session->session().set_ip_filter(filter ? *filter : lt::ip_filter());
}

void LibtorrentEngine::onAlert(Client& client, const lt::alert& a) {
  if (auto* sc = lt::alert_cast<lt::state_changed_alert>(&a)) {
    if (sc->state != lt::torrent_status::seeding) return;
    // The source is copied out under sources_mu and called after the lock is released; the shared
    // pointer keeps it alive if its entry is erased in between.
    std::shared_ptr<TorrentAnnounceSource> source;
    {
      std::lock_guard lock(client.sources_mu);
      auto it = client.sources.find(sc->handle);
      if (it != client.sources.end()) source = it->second;
    }
    if (source) source->MarkCompleted();
  } else if (auto* blocked = lt::alert_cast<lt::peer_blocked_alert>(&a)) {
    // Blocks for other reasons, such as port filters, are not looked up in the list.
    if (blocked->reason == lt::peer_blocked_alert::ip_filter && cfg_.IPBlocklist) {
      (void)cfg_.IPBlocklist->Lookup(blocked->endpoint.address());
    }
  } else if (auto* hf = lt::alert_cast<lt::hash_failed_alert>(&a)) {
    WebSeedStrikeTarget target;
    {
      std::lock_guard lock(client.sources_mu);
      auto it = client.web_seed_pools.find(hf->handle);
      if (it != client.web_seed_pools.end()) target = it->second;
    }
    // The URL is renewed only when the strike reports a count above zero.
    if (StrikeWebSeedPiece(target, hf->piece_index) > 0) RenewWebSeedURL(target, hf->handle);
  } else if (auto* us = lt::alert_cast<lt::url_seed_alert>(&a)) {
    Debugf("[DEBUG][BT WebSeed] 引擎的 WebSeed 连接出错: err={} msg={}", us->error.message(),
           LogURL(us->error_message()));
  } else if (auto* stats = lt::alert_cast<lt::session_stats_alert>(&a)) {
    client.meter.Record(*stats);
  } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(&a)) {
    Logf("[BT Download] 存储错误: op={} err={}", lt::operation_name(fe->op), fe->error.message());
  }
}

// A configured provider is asked on each call and replaces the fixed list, even when it returns
// nothing.
std::vector<std::string> LibtorrentEngine::currentGlobalTrackers() const {
  if (cfg_.GlobalTrackerProvider) return cfg_.GlobalTrackerProvider();
  return cfg_.GlobalTrackers;
}

// The slots are emptied under mu_ and the sessions closed outside it, so ListenPort and HasSession
// answer 0 and false meanwhile. A failure in one session does not stop the other from closing; the
// errors are joined. Later calls return Ok, whatever the first returned.
Status LibtorrentEngine::Close() {
  std::array<std::shared_ptr<Client>, kSessionKinds> clients;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    clients = std::move(clients_);
    clients_ = {};
  }
  // The normal session first, then the private one; each its scope first.
  std::vector<Error> errs;
  for (auto& client : clients) {
    if (!client) continue;
    if (auto st = client->Close(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

Status LibtorrentEngine::UpdateRateLimits(int64_t download, int64_t upload) {
  if (auto st = checkLimits(download, upload); !st) return st;
  std::lock_guard lock(mu_);
  if (closed_) return Fail(EngineClosedError("configure_download_rate_limit"));
  // The old limits are saved before being overwritten because the existing shares are scaled from
  // them.
  const int64_t old_download = download_limit_;
  const int64_t old_upload = upload_limit_;
  download_limit_ = download;
  upload_limit_ = upload;
  resetSharesLocked(true, old_download, old_upload);
  return Ok();
}

uint16_t LibtorrentEngine::ListenPort(SessionKind kind) const {
  std::lock_guard lock(mu_);
  const auto& client = clients_[static_cast<size_t>(kind)];
  return client ? client->session->ListenPort() : 0;
}

bool LibtorrentEngine::HasSession(SessionKind kind) const {
  std::lock_guard lock(mu_);
  return clients_[static_cast<size_t>(kind)] != nullptr;
}

}  // namespace qorv::torrent
