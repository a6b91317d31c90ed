#pragma once
// The BitTorrent engine adapter over libtorrent.
//
// The task storage as libtorrent's disk back-end:
// - TaskStorageRegistry / StorageRegistration (task_storage_registry.h):
//   the engine opens a task's storage before add_torrent, registers it
//   under libtorrent's short info hash and fills the add parameters with
//   ApplyStorageToAddParams; the registration then carries the
//   verification result (VerificationDone), the selection updates
//   (UpdatePriorities) and the detach wait (WaitDetached) that must end
//   before the engine closes the storage.
// - TaskDiskIO (task_disk_io.h): the session's disk_interface, built by
//   TaskDiskIOConstructor(TaskDiskIOOptions) for session_params; one per
//   session (the engine's normal and private sessions each have one, with
//   its own worker pools and write queue), sharing the engine's registry,
//   which refuses a second registration of the same torrent.
//   Its piece jobs (task_disk_io_jobs.cpp) run on a DiskWorkerPool
//   (disk_worker_pool.h) with DiskBlockPool buffers (disk_block_pool.h);
//   each torrent's storage is a DiskSlot (disk_slot.h), and pieces are
//   hashed for libtorrent's verdicts by piece_hasher.h.
// - UnverifiedBudget (unverified_budget.h): a task's cap on written,
//   unverified bytes, kept by the disk back-end on the network thread.
// - TaskPiecePlugin (task_piece_plugin.h): the per-torrent plugin that
//   marks passing pieces complete and ends the initial verification.
// - MetadataOnlyStorage (metadata_only_slot.h): what torrents without a
//   registration get; keeps no data and validates the metadata limits.
// - The "bt_storage" error category libtorrent sees (task_disk_error.h).
//
// The task handle:
// - LibtorrentTorrent (libtorrent_torrent.h): what AddTask gives the task core;
//   counters, files, verification, the download policy, details and drop.
// - The download policy's arithmetic (download_policy.h): file piece
//   ranges, the sequential window and its diff.
// - Detail rows (running_details.h): piece status and priority words, the
//   piece page, peer rows and the peer source codes.
//
// The engine and its threads:
// - LibtorrentEngine (libtorrent_engine.h, libtorrent_engine_add.cpp): the
//   task core's download engine over two libtorrent sessions, the normal
//   one for public tasks and the private one (built for the first private
//   or "pt" task) with its own port and peer id; adding a task, with a
//   magnet task's direct peers (magnet_peers.h) given to libtorrent and its
//   "x.pe" host names resolved by our own DNS client on a lookup thread the
//   task's handle owns. The session slots, their idle close and their
//   shares of the global rate limits: libtorrent_engine_sessions.cpp.
// - The session kinds and what the private one turns off (session_kind.h).
// - ShareRateLimit, SessionRateMeter (rate_share.h): one global limit
//   split between the sessions by demand, once a second on the engine's
//   upkeep thread.
// - HalfOpenBudget and its torrent plugin (half_open_limit.h): the
//   half-open limits as each torrent's connection limit, re-balanced once
//   a second on the network thread.
// - TorrentAnnounceSource (torrent_announce_source.h): what a task's own
//   tracker announcer reads from and feeds into its libtorrent torrent.
// - The per-task choice of global trackers (global_trackers.h).
//
// Sessions:
// - LibtorrentEngineConfig, LibtorrentInspectorConfig, ClientIdentity
//   (engine_config.h): the records the download task manager builds from
//   the settings.
// - DownloadSessionSettings and its steps (session_settings.h): libtorrent
//   settings from a configuration (switches, limits, listen address,
//   encryption, identity, strict SOCKS5).
// - RunWithListenRetry (listen_retry.h): random listen ports, retried when
//   the bind fails.
// - EngineSession (engine_session.h): one libtorrent session with our
//   plugins, the global peer class for every address and its alert pump.
// - SessionPlugin (session_plugin.h): our hooks on every peer connection.
//
// Magnet inspection:
// - InspectorClient, InspectorTrackerEvidence, InspectorFactory
//   (inspector_client.h): what the metadata service asks of an inspector.
// - LibtorrentInspectorClient, NewLibtorrentInspectorClient
//   (libtorrent_inspector_client.h): fetches a magnet's info dictionary and
//   v2 piece layers in a metadata-only libtorrent session.
// - InspectorSessionHost (inspector_session_host.h): those sessions, one per
//   set of session settings, shared by inspections and kept warm a while
//   after the last; a reaper thread of its own closes idle ones.
// - Global tracker candidates, rotating batches, the inspector's own
//   announces and the responsive-tracker record (inspector_trackers.h).
// - MetadataService (metadata_service.h): .torrent and magnet previews
//   under tokens; owns its inspection runners and their clients.
// Web seeds:
// - WebSeedGateway (web_seed_gateway.h): the loopback HTTP/1.1 server
//   libtorrent's web-seed client talks to; one route (URL) per task, each
//   request passed through the task's web-seed transport.
// - StrikeWebSeedPiece, RenewWebSeedURL (web_seed_strike.h): a piece that
//   fails its hash is pinned on the source that served it, and libtorrent
//   gets a fresh gateway URL so it does not write the file off.
//
// Internal: the engine's session slot, the session with its tracker
// network scope and its torrents' announce sources (detail/engine_client.h).
//
// Threads: libtorrent's network thread (one per session) calls the disk
// back-end and the plugin, which only enqueue work for their own worker
// pools; the task core's threads use the registry and registrations; each
// session's alert pump dispatches its alerts; the download engine's upkeep
// thread applies blocklist changes to every session and shares the rate
// limits.

#include "torrent/engine/download_policy.h"
#include "torrent/engine/engine_config.h"
#include "torrent/engine/engine_session.h"
#include "torrent/engine/half_open_limit.h"
#include "torrent/engine/inspector_client.h"
#include "torrent/engine/inspector_trackers.h"
#include "torrent/engine/libtorrent_inspector_client.h"
#include "torrent/engine/listen_retry.h"
#include "torrent/engine/magnet_peers.h"
#include "torrent/engine/metadata_service.h"
#include "torrent/engine/metadata_only_slot.h"
#include "torrent/engine/rate_share.h"
#include "torrent/engine/running_details.h"
#include "torrent/engine/session_kind.h"
#include "torrent/engine/session_plugin.h"
#include "torrent/engine/session_settings.h"
#include "torrent/engine/task_disk_error.h"
#include "torrent/engine/task_disk_io.h"
#include "torrent/engine/task_piece_plugin.h"
#include "torrent/engine/task_storage_registry.h"
#include "torrent/engine/unverified_budget.h"
