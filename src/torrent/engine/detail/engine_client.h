#pragma once
// The download engine's session slot: the session, its tracker network
// scope and the announce sources of its torrents (for the alert pump).
// Internal to the engine.

#include <map>
#include <memory>
#include <mutex>

#include <libtorrent/torrent_handle.hpp>

#include "torrent/engine/libtorrent_engine.h"
#include "torrent/engine/torrent_announce_source.h"
#include "torrent/engine/web_seed_strike.h"

namespace qorv::torrent {

struct LibtorrentEngine::Client {
  std::unique_ptr<EngineSession> session;
  std::shared_ptr<TrackerNetworkScope> scope;
  bool used = false;  // guarded by the engine's mu_

  std::mutex sources_mu;
  std::map<lt::torrent_handle, std::shared_ptr<TorrentAnnounceSource>> sources;  // guarded by sources_mu
  std::map<lt::torrent_handle, WebSeedStrikeTarget> web_seed_pools;  // guarded by sources_mu

  // The scope first (every tracker connection of the session ends), then
  // the session; the scope's failure is returned.
  Status Close();
  // The pump reads `sources` until the session is closed.
  ~Client() {
    if (session) session->Close();
  }
};

}  // namespace qorv::torrent
