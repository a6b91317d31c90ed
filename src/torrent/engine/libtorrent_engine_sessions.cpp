// The download engine's two session slots: building a session of a kind,
// choosing it for a task, closing it when idle, and its share of the
// global rate limits.

#include <algorithm>

#include "base/logger.h"
#include "torrent/core/error.h"
#include "torrent/engine/detail/engine_client.h"
#include "torrent/engine/session_settings.h"
#include "torrent/engine/task_disk_io.h"

namespace qorv::torrent {

namespace {

int clampLimit(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); }

// A share that moved by less than this part of the limit is left as it is:
// re-applying settings every second for noise buys nothing.
constexpr int64_t kShareChangeDivisor = 100;

}  // namespace

Result<std::shared_ptr<LibtorrentEngine::Client>> LibtorrentEngine::newClient(SessionKind kind) {
  auto client = std::make_shared<Client>(kind, peer_ids_[static_cast<size_t>(kind)]);
  Client* raw = client.get();
  const LibtorrentEngineConfig cfg = SessionConfigFor(cfg_, kind);
  std::weak_ptr<LibtorrentEngine> weak = weak_from_this();
  auto st = RunWithListenRetry(cfg.ListenPort, options_.ports, [&](int port) -> Status {
    auto pack = DownloadSessionSettings(cfg, port);
    if (!pack) return Fail(pack.error());
    // The whole limit until the caller shares it out.
    pack->set_int(lt::settings_pack::download_rate_limit, clampLimit(download_limit_));
    pack->set_int(lt::settings_pack::upload_rate_limit, clampLimit(upload_limit_));
    pack->set_str(lt::settings_pack::peer_fingerprint, SessionPeerFingerprint(raw->peer_id));
    if (options_.tweak_settings) options_.tweak_settings(*pack);
    EngineSessionOptions so;
    so.settings = std::move(*pack);
    so.disk = TaskDiskIOConstructor({registry_, metadata_only_, cfg_.MaxUnverifiedBytes});
    so.pex = !cfg.DisablePEX && !cfg.Proxy;
    so.filter = cfg.PeerFilter;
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
  // The first figures for the rate share.
  client->session->session().post_session_stats();
  return client;
}

Result<std::shared_ptr<LibtorrentEngine::Client>> LibtorrentEngine::clientLocked(SessionKind kind) {
  if (closed_) return Fail(EngineClosedError("add_engine_task"));
  std::shared_ptr<Client>& slot = clients_[static_cast<size_t>(kind)];
  if (slot && slot->used && slot->session->session().get_torrents().empty()) {
    std::shared_ptr<Client> idle = std::move(slot);
    slot.reset();
    resetSharesLocked(false, 0, 0);
    if (auto st = idle->Close(); !st) {
      return Fail(NewError(kErrEngine, "refresh_idle_download_client", "", "", st.error()));
    }
  }
  if (!slot) {
    auto c = newClient(kind);
    if (!c) return Fail(c.error());
    slot = std::move(*c);
    resetSharesLocked(false, 0, 0);
  }
  slot->used = true;
  return slot;
}

Status LibtorrentEngine::releaseClient(const std::shared_ptr<Client>& client, const std::string& task_id) {
  std::lock_guard lock(mu_);
  if (!client) return Ok();
  std::shared_ptr<Client>& slot = clients_[static_cast<size_t>(client->kind)];
  if (slot != client) return Ok();
  const bool priv = IsPrivate(client->kind);
  size_t remaining = client->session->session().get_torrents().size();
  if (remaining > 0) {
    Debugf("[DEBUG][BT Download] 保留共享 client: task={} private={} remaining_torrents={}", task_id, priv, remaining);
    return Ok();
  }
  std::shared_ptr<Client> idle = std::move(slot);
  slot.reset();
  // The session left gets the whole limits before this one winds down.
  resetSharesLocked(false, 0, 0);
  if (auto st = idle->Close(); !st) {
    return Fail(NewError(kErrEngine, "close_idle_download_client", task_id, "", st.error()));
  }
  Debugf("[DEBUG][BT Download] 已关闭空闲 client 与 Tracker 网络: task={} private={}", task_id, priv);
  return Ok();
}

void LibtorrentEngine::Client::ApplyShares(int64_t download, int64_t upload) {
  download_share = download;
  upload_share = upload;
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::download_rate_limit, clampLimit(download));
  pack.set_int(lt::settings_pack::upload_rate_limit, clampLimit(upload));
  session->session().apply_settings(std::move(pack));
}

Status LibtorrentEngine::Client::Close() {
  Status scope_st = scope ? scope->Close() : Status();
  if (session) session->Close();
  return scope_st;
}

std::vector<std::shared_ptr<LibtorrentEngine::Client>> LibtorrentEngine::openClientsLocked() const {
  std::vector<std::shared_ptr<Client>> out;
  for (const auto& c : clients_) {
    if (c) out.push_back(c);
  }
  return out;
}

void LibtorrentEngine::resetSharesLocked(bool scale, int64_t old_download, int64_t old_upload) {
  std::vector<std::shared_ptr<Client>> clients = openClientsLocked();
  if (clients.empty()) return;
  std::vector<int64_t> down;
  std::vector<int64_t> up;
  if (scale) {
    for (const auto& c : clients) {
      down.push_back(c->download_share);
      up.push_back(c->upload_share);
    }
    down = ScaleRateShares(down, old_download, download_limit_);
    up = ScaleRateShares(up, old_upload, upload_limit_);
  } else {
    down = EqualRateShares(download_limit_, clients.size());
    up = EqualRateShares(upload_limit_, clients.size());
  }
  for (size_t i = 0; i < clients.size(); ++i) clients[i]->ApplyShares(down[i], up[i]);
}

void LibtorrentEngine::rebalanceSharesLocked() {
  std::vector<std::shared_ptr<Client>> clients = openClientsLocked();
  std::vector<RateShareDemand> down;
  std::vector<RateShareDemand> up;
  bool measured = true;
  for (const auto& c : clients) {
    std::optional<SessionRateMeter::Rates> rates = c->meter.Take();
    // The figures of the next round, counted from now.
    c->session->session().post_session_stats();
    if (!rates) {
      measured = false;
      continue;
    }
    down.push_back({rates->download, c->download_share, rates->download_waiting});
    up.push_back({rates->upload, c->upload_share, rates->upload_waiting});
  }
  // A lone session has the whole limits already; a session without figures
  // yet (just built, or its pump behind) waits for the next round.
  if (clients.size() < 2 || !measured) return;
  std::vector<int64_t> new_down = ShareRateLimit(download_limit_, down);
  std::vector<int64_t> new_up = ShareRateLimit(upload_limit_, up);
  auto moved = [](int64_t a, int64_t b, int64_t limit) { return std::abs(a - b) * kShareChangeDivisor > limit; };
  bool any = false;
  for (size_t i = 0; i < clients.size(); ++i) {
    any = any || moved(new_down[i], clients[i]->download_share, download_limit_) ||
          moved(new_up[i], clients[i]->upload_share, upload_limit_);
  }
  // All or none, so that the shares keep adding up to the limits.
  if (!any) return;
  for (size_t i = 0; i < clients.size(); ++i) clients[i]->ApplyShares(new_down[i], new_up[i]);
}

}  // namespace qorv::torrent
