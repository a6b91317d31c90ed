#pragma once
// BitTorrent peer sources and peer policy: what the engine adapter and the
// download task manager use of this folder.
//
// Peer sources (the system announces to HTTP, HTTPS and UDP trackers
// itself; libtorrent gets no such trackers):
// - TrackerAnnouncePolicy, TrackerAnnounceLimiter: announce timing and the
//   cap on concurrent announces, per engine and process-wide for the
//   inspector (announce_policy.h, announce_limiter.h).
// - SOCKS5ProxyConfig: the strict-proxy settings and their validation
//   (socks5_policy.h; the proxy-safe URL rules are the task core's).
// - TrackerClient: one tracker URL's announces over HTTP(S) or UDP, with
//   the request and answer records (tracker_client.h, tracker_announce.h).
// - TrackerNetworkScope, TrackerNetwork: one engine client's tracker
//   connections, cut at once when the client goes (tracker_network_scope.h).
// - TrackerAnnouncer: one running task's own announcing over a source of
//   figures and a sink of peers; SplitManagedTrackerTiers picks the trackers
//   it takes from the engine (tracker_announcer.h, tracker_split.h).
// - The live tracker rows of running tasks, with their registry for the
//   engine's own trackers (tracker_status.h; the protocol filter is the
//   task core's, torrent/core/trackers.h).
// - Web seeds: WebSeedSourcePool (a task's sources, rotation, permits,
//   byte counter, which source served which range and the hash strikes),
//   WebSeedRequestDrain (requests in flight, the quiet wait before a drop),
//   WebSeedTrackingTransport (the transport under the task's one logical
//   web seed: failover, parallel 1 MiB segments for 2-64 MiB ranges) and
//   WebSeedHopGuard (no local query strings, no redirect from a global
//   source inward) (web_seed_pool.h, web_seed_drain.h,
//   web_seed_transport.h, web_seed_parallel.h, web_seed_guard.h).
//
// Peer policy (engine-neutral models; the engine's session plugin feeds
// them from its network thread, the manager and the UI read them):
// - IPBlocklist: the user's blocklist file as an atomically swapped
//   snapshot, fail-closed while a configured list cannot be loaded, and its
//   lt::ip_filter form (ip_blocklist.h, ip_blocklist_snapshot.h).
// - PeerFilter: the user's manual rules by remote IP, peer-ID prefix and
//   client-name keyword, checked at each connection event and re-checked
//   for every live connection when the rules change (peer_filter.h).
// - PeerDiagnostics: per-connection state words and the recent disconnects
//   of each torrent for the task details (peer_diagnostics.h), with the
//   clean-up of peer-controlled text (peer_text.h).

#include "torrent/peers/announce_limiter.h"
#include "torrent/peers/announce_policy.h"
#include "torrent/peers/ip_blocklist.h"
#include "torrent/peers/peer_diagnostics.h"
#include "torrent/peers/peer_filter.h"
#include "torrent/peers/peer_text.h"
#include "torrent/peers/socks5_policy.h"
#include "torrent/peers/tracker_announce.h"
#include "torrent/peers/tracker_announcer.h"
#include "torrent/peers/tracker_client.h"
#include "torrent/peers/tracker_network_scope.h"
#include "torrent/peers/tracker_split.h"
#include "torrent/peers/tracker_status.h"
#include "torrent/peers/tracker_url.h"
#include "torrent/peers/web_seed_drain.h"
#include "torrent/peers/web_seed_guard.h"
#include "torrent/peers/web_seed_parallel.h"
#include "torrent/peers/web_seed_pool.h"
#include "torrent/peers/web_seed_transport.h"
