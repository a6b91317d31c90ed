#pragma once
// One of the download engine's session slots: the session, its kind and
// peer id, its tracker network scope, the announce sources of its torrents
// (for the alert pump) and its part of the global rate limits. Internal to
// the engine.

#include <map>
#include <memory>
#include <mutex>

#include <libtorrent/torrent_handle.hpp>

#include "torrent/engine/libtorrent_engine.h"
#include "torrent/engine/rate_share.h"
#include "torrent/engine/session_kind.h"
#include "torrent/engine/torrent_announce_source.h"
#include "torrent/engine/web_seed_strike.h"

namespace qorv::torrent {

// BT_MANAGER_CLOSED "BT 下载引擎已关闭" for an operation on a closed engine.
Error EngineClosedError(std::string_view operation);

struct LibtorrentEngine::Client {
  Client(SessionKind k, const Hash20& id) : kind(k), peer_id(id) {}

  // ---- Set at construction. ----
  const SessionKind kind;
  const Hash20 peer_id;  // in every handshake and announce of the session
  std::unique_ptr<EngineSession> session;
  std::shared_ptr<TrackerNetworkScope> scope;

  // ---- Guarded by the engine's mu_. ----
  bool used = false;
  // Its share of the global limits (bytes/s; 0 while the limit is 0).
  int64_t download_share = 0;
  int64_t upload_share = 0;

  // Fed by the session's statistics alerts, read by the upkeep thread.
  SessionRateMeter meter;

  std::mutex sources_mu;
  std::map<lt::torrent_handle, std::shared_ptr<TorrentAnnounceSource>> sources;  // guarded by sources_mu
  std::map<lt::torrent_handle, WebSeedStrikeTarget> web_seed_pools;  // guarded by sources_mu

  // Sets the shares and hands them to libtorrent (at once for running
  // transfers); under the engine's mu_.
  void ApplyShares(int64_t download, int64_t upload);
  // The scope first (every tracker connection of the session ends), then
  // the session; the scope's failure is returned.
  Status Close();
  // The pump reads `sources` until the session is closed.
  ~Client() {
    if (session) session->Close();
  }
};

}  // namespace qorv::torrent
