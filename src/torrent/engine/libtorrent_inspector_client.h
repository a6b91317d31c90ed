#pragma once
// LibtorrentInspectorClient: turns a magnet link into the torrent's metainfo
// without downloading a piece. Its libtorrent session is shared with the
// other inspections of the same settings and stays warm between them
// (inspector_session_host.h); it is set up for metadata only: no incoming connections, no port mapping, no
// web seeds, one disk and one hash thread, every torrent on the
// metadata-only storage (which keeps nothing and refuses layouts beyond
// the limits), one peer entry per endpoint rather than per address (a
// tracker lists the inspector itself beside a seeder on its address),
// close_redundant_connections off (a torrent in upload mode
// would otherwise drop the very peers that send it the metadata), and
// libtorrent's metadata size and piece count bounded by the limits.
//
// FetchMetainfo adds the magnet's torrent in upload mode (duplicate_is_
// error, not paused, not auto-managed, no url seeds) so that libtorrent
// finds peers through the magnet's trackers and "x.pe" peers (and DHT or
// PEX when the configuration allows them; "x.pe" host names, which
// libtorrent drops, are resolved by our own DNS client outside strict
// proxy mode and handed to it), while the configured global
// trackers are tried in rotating batches with the inspector's own
// announces (inspector_trackers.h). When libtorrent knows the info
// dictionary the fetch waits, for torrents with v2 files, until the piece
// layers of every v2 file of two or more pieces have arrived and hash up
// to their roots, and returns {info, piece layers, announce-list = the
// magnet's own tiers}. libtorrent asks for layers only over connections
// made under the v2 hash, so when a magnet named only the v1 hash of what
// turns out to be a hybrid torrent, the peers are dialled once more under
// the v2 hash and its trackers asked again. "xs"/"as" metadata sources are
// fetched beside the discovery with our own HTTP client
// (magnet_metadata_sources.h).
//
// A context that ends comes back as the context's own error. libtorrent
// is called through its error_code overloads; anything it throws is
// caught at this boundary and reported as BT_INSPECTION_CLIENT_ERROR.
//
// Close removes this client's torrents from the session and lets go of
// it; the session itself outlives the client.
//
// Threads: FetchMetainfo on the caller's thread (the metadata service's
// runner); the session's alert pump routes alerts to the running fetches
// and the evidence; Close from any thread, also during a fetch, which then
// ends with the client-closed outcome. mu_ guards the host slot and the
// torrent list and is never held while waiting.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <libtorrent/fwd.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "torrent/engine/engine_config.h"
#include "torrent/engine/engine_session.h"
#include "torrent/engine/inspector_client.h"
#include "torrent/engine/inspector_session_host.h"
#include "torrent/engine/inspector_trackers.h"
#include "torrent/engine/listen_retry.h"
#include "torrent/peers/tracker_network_scope.h"

namespace qorv::torrent {

// What tests change; production uses the defaults.
struct InspectorClientOptions {
  ListenPortSource ports = RandomListenRetryPort;
  // Changes the session settings last (tests allow several peers per IP).
  std::function<void(lt::settings_pack&)> tweak_settings;
  // Adjusts the managed trackers' network (tests shorten UDP waits).
  std::function<void(TrackerNetwork&)> tune_tracker_network;
  TrackerAnnounceLimiter* limiter = nullptr;  // null: the process-wide one
};

// The inspector session's settings for one listen port.
// BT_INSPECTION_CLIENT_ERROR with "configure_inspector_listen_ip",
// "configure_inspector_encryption" or "configure_inspector_proxy".
Result<lt::settings_pack> InspectorSessionSettings(const LibtorrentInspectorConfig& cfg, int listen_port);

class LibtorrentInspectorClient final : public InspectorClient, public InspectorTrackerEvidence {
 public:
  // BT_INSPECTION_CLIENT_ERROR "create_inspector_client" (or a settings
  // step's operation) when the session cannot be built.
  static Result<std::shared_ptr<LibtorrentInspectorClient>> New(LibtorrentInspectorConfig cfg,
                                                            InspectorClientOptions options = {});
  ~LibtorrentInspectorClient() override;

  Result<std::string> FetchMetainfo(const ContextPtr& ctx, const std::string& magnet_uri) override;
  Status Close() override;
  std::vector<std::string> ResponsiveGlobalTrackers() const override;

  // This client's torrents in the session now; 0 once closed.
  int TorrentCount() const;
  // Torrents added since creation; 0 once closed.
  int64_t ActiveTorrentCount() const { return active_.load(); }

 private:
  LibtorrentInspectorClient(LibtorrentInspectorConfig cfg, InspectorClientOptions options);
  // The steps of FetchMetainfo, in order.
  struct TrackerPlan;
  class BatchRotation;
  Result<std::string> fetch(const ContextPtr& ctx, const std::string& magnet_uri);
  // The session host and tracker scope; the client-closed outcome once closed.
  Result<std::pair<std::shared_ptr<InspectorSessionHost>, std::shared_ptr<TrackerNetworkScope>>> holdHost();
  // The global tracker candidates and their first batch.
  TrackerPlan planTrackers(const TrackerTiers& magnet_tiers) const;
  void logDiscoveryStart(const TrackerPlan& plan, const TrackerTiers& magnet_tiers, const lt::add_torrent_params& atp,
                         const std::string& magnet_uri) const;
  Result<lt::torrent_handle> addTorrent(lt::session_handle& session, lt::add_torrent_params atp);
  // Lists the torrent as this client's, or removes it again when Close
  // ran meanwhile (or the host refused the watch).
  Status keepTorrent(lt::session_handle& session, const lt::torrent_handle& handle, bool watched);
  // The network of the managed trackers, metadata sources and "x.pe" lookups.
  Result<TrackerNetwork> sideNetwork(const std::shared_ptr<TrackerNetworkScope>& scope) const;
  // Waits for the info dictionary (from the swarm or a metadata source),
  // rotating the global tracker batches meanwhile.
  Status awaitMetadata(const ContextPtr& ctx, InspectorWatch& watch, const lt::torrent_handle& handle,
                       BatchRotation& rotation, InspectorSessionHost& host) const;
  // Polls libtorrent's torrent until every v2 file has its layer.
  Result<std::shared_ptr<lt::torrent_info>> awaitLayers(const ContextPtr& ctx, InspectorWatch& watch,
                                                        const lt::torrent_handle& handle, bool magnet_has_v2,
                                                        InspectorSessionHost& host) const;

  // ---- Set at construction. ----
  const LibtorrentInspectorConfig cfg_;
  const InspectorClientOptions options_;
  const MetadataLimits limits_;
  const Duration batch_interval_;
  const TrackerShuffle shuffle_;
  const std::shared_ptr<InspectorEvidenceRecord> evidence_;
  const Hash20 peer_id_;

  mutable std::mutex mu_;
  // ---- Guarded by mu_. ----
  std::shared_ptr<InspectorSessionHost> host_;
  std::vector<lt::torrent_handle> handles_;  // the torrents this client added
  std::shared_ptr<TrackerNetworkScope> scope_;
  bool closed_ = false;
  bool close_done_ = false;
  Error close_err_;

  std::mutex close_mu_;  // serialises Close
  std::atomic<int64_t> active_{0};
};

// The factory the download task manager calls for every inspection.
Result<InspectorClientPtr> NewLibtorrentInspectorClient(LibtorrentInspectorConfig cfg);

}  // namespace qorv::torrent
