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

Error closedError(std::string_view operation) {
  return NewErrorText(kErrManagerClosed, operation, "", "", "BT 下载引擎已关闭");
}

Status checkLimits(int64_t download, int64_t upload) {
  if (download < 0 || upload < 0) {
    return Fail(NewErrorText(kErrEngine, "configure_download_rate_limit", "", "", "BT 下载和上传限速不能为负数"));
  }
  return Ok();
}

int clampLimit(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); }

}  // namespace

Result<std::shared_ptr<LibtorrentEngine>> LibtorrentEngine::New(LibtorrentEngineConfig cfg,
                                                                       LibtorrentEngineOptions options) {
  if (auto st = checkLimits(cfg.MaxDownloadSpeed, cfg.MaxUploadSpeed); !st) return Fail(st.error());
  if (cfg.MaxWebSeedConnectionsPerTask == 0) cfg.MaxWebSeedConnectionsPerTask = 1;
  if (cfg.MaxWebSeedConnectionsPerTask < 1 || cfg.MaxWebSeedConnectionsPerTask > kMaxWebSeedConnectionsPerTask) {
    return Fail(NewError(kErrEngine, "configure_webseed_connections", "", "",
                         Errorf("WebSeed 每任务连接数必须在 1 到 {} 之间", kMaxWebSeedConnectionsPerTask)));
  }
  std::shared_ptr<LibtorrentEngine> e(new LibtorrentEngine(std::move(cfg), std::move(options)));
  e->web_seed_base_ = e->options_.web_seed_transport ? e->options_.web_seed_transport : NewWebSeedBaseTransport();
  if (!e->cfg_.Proxy) {
    auto gw = WebSeedGateway::Start();
    if (!gw) return Fail(NewError(kErrEngine, "start_webseed_gateway", "", "", gw.error()));
    e->gateway_ = std::move(*gw);
  }
  if (e->cfg_.IPBlocklist) {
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
    e->filter_thread_ = std::thread([raw = e.get()] { raw->runFilterUpdates(); });
    // The first session must not open before the blocklist is in force.
    std::unique_lock lock(e->filter_mu_);
    e->filter_cv_.wait(lock, [&] { return !e->have_pending_; });
  }
  std::lock_guard lock(e->mu_);
  auto client = e->newClient();
  if (!client) {
    e->closed_ = true;
    return Fail(client.error());
  }
  e->client_ = *client;
  return e;
}

LibtorrentEngine::LibtorrentEngine(LibtorrentEngineConfig cfg, LibtorrentEngineOptions options)
    : cfg_(std::move(cfg)),
      options_(std::move(options)),
      limiter_(std::make_shared<TrackerAnnounceLimiter>()),
      peer_id_(NewAnnouncePeerID(cfg_.Identity.BEP20Prefix)) {
  download_limit_ = cfg_.MaxDownloadSpeed;
  upload_limit_ = cfg_.MaxUploadSpeed;
}

LibtorrentEngine::~LibtorrentEngine() {
  (void)Close();
  if (cfg_.IPBlocklist && blocklist_listener_ != 0) cfg_.IPBlocklist->RemoveChangeListener(blocklist_listener_);
  {
    std::lock_guard lock(filter_mu_);
    stop_filter_ = true;
    filter_cv_.notify_all();
  }
  if (filter_thread_.joinable()) filter_thread_.join();
}

void LibtorrentEngine::runFilterUpdates() {
  std::unique_lock lock(filter_mu_);
  for (;;) {
    filter_cv_.wait(lock, [&] { return stop_filter_ || have_pending_; });
    if (stop_filter_) return;
    IPBlocklistSnapshotPtr snap = std::move(pending_snapshot_);
    lock.unlock();
    std::shared_ptr<const lt::ip_filter> filter;
    if (snap) {
      // The snapshot's shared filter, with the gateway allowed on a copy.
      std::vector<boost::asio::ip::address> allowed;
      if (gateway_) allowed.push_back(gateway_->Address());
      filter = allowed.empty() ? snap->EngineFilter() : std::make_shared<const lt::ip_filter>(ToIPFilter(*snap, allowed));
    }
    lock.lock();
    // Set before reading the session: a session built from here on takes
    // this filter itself.
    ip_filter_ = filter;
    // A newer snapshot may have come meanwhile; it is applied next round.
    if (!pending_snapshot_) have_pending_ = false;
    lock.unlock();
    std::shared_ptr<Client> client;
    {
      std::lock_guard engine_lock(mu_);
      client = client_;
    }
    if (client) client->session->session().set_ip_filter(filter ? *filter : lt::ip_filter());
    lock.lock();
    filter_cv_.notify_all();
  }
}

Result<std::shared_ptr<LibtorrentEngine::Client>> LibtorrentEngine::newClient() {
  auto client = std::make_shared<Client>();
  Client* raw = client.get();
  std::weak_ptr<LibtorrentEngine> weak = weak_from_this();
  auto st = RunWithListenRetry(cfg_.ListenPort, options_.ports, [&](int port) -> Status {
    auto pack = DownloadSessionSettings(cfg_, port);
    if (!pack) return Fail(pack.error());
    pack->set_int(lt::settings_pack::download_rate_limit, clampLimit(download_limit_));
    pack->set_int(lt::settings_pack::upload_rate_limit, clampLimit(upload_limit_));
    if (options_.tweak_settings) options_.tweak_settings(*pack);
    EngineSessionOptions so;
    so.settings = std::move(*pack);
    so.disk = TaskDiskIOConstructor({registry_, metadata_only_, cfg_.MaxUnverifiedBytes});
    so.pex = !cfg_.DisablePEX && !cfg_.Proxy;
    so.filter = cfg_.PeerFilter;
    so.diagnostics = diagnostics_;
    so.on_alert = [weak, raw](const lt::alert& a) {
      if (auto self = weak.lock()) self->onAlert(*raw, a);
    };
    auto session = EngineSession::Start(std::move(so));
    if (!session) return Fail(session.error());
    raw->session = std::move(*session);
    return Ok();
  });
  if (!st) {
    // A coded settings step keeps its own operation.
    if (CodedErrorOf(st.error())) return Fail(st.error());
    return Fail(NewError(kErrEngine, "create_download_client", "", "", st.error()));
  }
  client->scope = TrackerNetworkScope::New();
  std::shared_ptr<const lt::ip_filter> filter;
  {
    std::lock_guard lock(filter_mu_);
    filter = ip_filter_;
  }
  if (filter) client->session->session().set_ip_filter(*filter);
  return client;
}

Result<std::shared_ptr<LibtorrentEngine::Client>> LibtorrentEngine::clientLocked() {
  if (closed_) return Fail(closedError("add_engine_task"));
  if (client_ && client_->used && client_->session->session().get_torrents().empty()) {
    std::shared_ptr<Client> idle = std::move(client_);
    if (auto st = idle->Close(); !st) {
      return Fail(NewError(kErrEngine, "refresh_idle_download_client", "", "", st.error()));
    }
  }
  if (!client_) {
    auto c = newClient();
    if (!c) return Fail(c.error());
    client_ = std::move(*c);
  }
  client_->used = true;
  return client_;
}

Status LibtorrentEngine::releaseClient(const std::shared_ptr<Client>& client, const std::string& task_id) {
  std::lock_guard lock(mu_);
  if (!client || client_ != client) return Ok();
  size_t remaining = client->session->session().get_torrents().size();
  if (remaining > 0) {
    Debugf("[DEBUG][BT Download] 保留共享 client: task={} private=false remaining_torrents={}", task_id, remaining);
    return Ok();
  }
  std::shared_ptr<Client> idle = std::move(client_);
  if (auto st = idle->Close(); !st) {
    return Fail(NewError(kErrEngine, "close_idle_download_client", task_id, "", st.error()));
  }
  Debugf("[DEBUG][BT Download] 已关闭空闲 client 与 Tracker 网络: task={} private=false", task_id);
  return Ok();
}

Status LibtorrentEngine::Client::Close() {
  Status scope_st = scope ? scope->Close() : Status();
  if (session) session->Close();
  return scope_st;
}

void LibtorrentEngine::onAlert(Client& client, const lt::alert& a) {
  if (auto* sc = lt::alert_cast<lt::state_changed_alert>(&a)) {
    if (sc->state != lt::torrent_status::seeding) return;
    std::shared_ptr<TorrentAnnounceSource> source;
    {
      std::lock_guard lock(client.sources_mu);
      auto it = client.sources.find(sc->handle);
      if (it != client.sources.end()) source = it->second;
    }
    if (source) source->MarkCompleted();
  } else if (auto* blocked = lt::alert_cast<lt::peer_blocked_alert>(&a)) {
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
    if (StrikeWebSeedPiece(target, hf->piece_index) > 0) RenewWebSeedURL(target, hf->handle);
  } else if (auto* us = lt::alert_cast<lt::url_seed_alert>(&a)) {
    Debugf("[DEBUG][BT WebSeed] 引擎的 WebSeed 连接出错: err={} msg={}", us->error.message(),
           LogURL(us->error_message()));
  } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(&a)) {
    Logf("[BT Download] 存储错误: op={} err={}", lt::operation_name(fe->op), fe->error.message());
  }
}

std::vector<std::string> LibtorrentEngine::currentGlobalTrackers() const {
  if (cfg_.GlobalTrackerProvider) return cfg_.GlobalTrackerProvider();
  return cfg_.GlobalTrackers;
}

Status LibtorrentEngine::Close() {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    client = std::move(client_);
  }
  if (!client) return Ok();
  return client->Close();
}

Status LibtorrentEngine::UpdateRateLimits(int64_t download, int64_t upload) {
  if (auto st = checkLimits(download, upload); !st) return st;
  std::lock_guard lock(mu_);
  if (closed_) return Fail(closedError("configure_download_rate_limit"));
  download_limit_ = download;
  upload_limit_ = upload;
  if (client_) {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::download_rate_limit, clampLimit(download));
    pack.set_int(lt::settings_pack::upload_rate_limit, clampLimit(upload));
    client_->session->session().apply_settings(std::move(pack));
  }
  return Ok();
}

uint16_t LibtorrentEngine::ListenPort() const {
  std::lock_guard lock(mu_);
  return client_ ? client_->session->ListenPort() : 0;
}

bool LibtorrentEngine::HasSession() const {
  std::lock_guard lock(mu_);
  return client_ != nullptr;
}

}  // namespace qorv::torrent
