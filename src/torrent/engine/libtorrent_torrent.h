#pragma once
// LibtorrentTorrent: the engine handle of one task's execution (what AddTask
// gives the task core), and LibtorrentFile, one file of it.
//
// It reports the torrent's counters, per-file progress and the detail view
// (peers, recent disconnects, a page of pieces, trackers), runs the
// initial verification as libtorrent's own check (libtorrent hashes every
// piece when the storage owes a verification; the handle only follows its
// progress and waits for the storage's verdict), applies the download
// policy (the file choice, or the sequential piece window) through the task
// storage first and libtorrent second, stops data transfer at once, and
// drops the torrent in order: the announcer closes (its "stopped" announces
// still read the torrent), the torrent leaves the session, the drop waits
// until libtorrent has released the task storage (so the task core may
// close it), and the engine may then close an idle session.
//
// In sequential mode every wanted piece keeps libtorrent's lowest
// priority and the window gets the default or the top one, with
// libtorrent's in-order picking on: a torrent whose wanted pieces are all
// outside the window would otherwise count as finished, and libtorrent
// then drops its connections to seeds.
//
// Threads: the task core's runner, sampler, stopping thread, stop worker
// and detail queries call it at once; every method is thread-safe. Never
// called from libtorrent's threads, nor from the alert pump or a disk
// callback: its libtorrent getters block until the network thread
// answers. policy_mu_ is held around the policy and the libtorrent calls
// that change what the torrent may transfer, and never together with the
// engine's lock; Details takes no lock of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "torrent/core/bt_engine_torrent.h"
#include "torrent/engine/byte_rate_sampler.h"
#include "torrent/engine/download_policy.h"
#include "torrent/engine/magnet_peers.h"
#include "torrent/engine/running_details.h"
#include "torrent/engine/task_storage_registry.h"
#include "torrent/peers/peer_diagnostics.h"
#include "torrent/peers/tracker_announcer.h"
#include "torrent/peers/tracker_status.h"
#include "torrent/engine/web_seed_gateway.h"
#include "torrent/peers/web_seed_drain.h"
#include "torrent/peers/web_seed_pool.h"

namespace qorv::torrent {

class LibtorrentTorrent;

class LibtorrentFile final : public EngineFile {
 public:
  LibtorrentFile(LibtorrentTorrent* torrent, int index, int64_t length) : torrent_(torrent), index_(index), length_(length) {}
  int64_t BytesCompleted() const override;
  int64_t VerifiedBytesCompleted() const override;
  int64_t Length() const override { return length_; }
  void SetPriority(FilePriority priority) override;

 private:
  LibtorrentTorrent* torrent_;  // owns this file
  int index_;
  int64_t length_;
};

// What the engine gives a handle at its add; the handle owns it from then.
struct LibtorrentTorrentParts {
  std::string task_id;
  lt::session_handle session;
  lt::torrent_handle handle;
  std::shared_ptr<StorageRegistration> registration;
  std::shared_ptr<FailureChannel> storage_failures;  // may be null
  std::unique_ptr<TrackerAnnouncer> announcer;       // may be null
  std::vector<TrackerDetail> trackers;
  std::shared_ptr<TrackerStatusStore> tracker_statuses;
  std::function<void()> unregister_statuses;  // never empty
  // Called once, at the end of the drop, after the storage has detached:
  // gives the engine the chance to close an idle session. Empty: nothing.
  std::function<Status()> release;
  std::function<void()> forget;  // drops the engine's own per-torrent record; may be empty
  std::chrono::nanoseconds detach_wait{std::chrono::seconds(30)};
  std::shared_ptr<PeerDiagnostics> diagnostics;  // may be null: peer rows without state
  std::string info_hash_key;  // the diagnostics' key of the torrent
  // Pieces in the sequential window; 0: as many as cover 64 MiB (at least
  // 32). Tests shrink it.
  int sequential_window_pieces = 0;
  // Web seeds: the task's sources and its requests in flight, with its
  // gateway route; or, in strict SOCKS5 mode, the sources libtorrent was
  // given directly. All empty for a task without web seeds.
  std::shared_ptr<WebSeedSourcePool> web_seed_pool;
  std::shared_ptr<WebSeedRequestDrain> web_seed_drain;
  std::shared_ptr<WebSeedGateway::Route> web_seed_route;
  std::vector<std::string> direct_web_seeds;
  // The lookup of the magnet's "x.pe" host names, feeding the torrent;
  // stopped first thing in the drop. Null: nothing to resolve.
  std::unique_ptr<DirectPeerHostLookup> peer_host_lookup;
};

class LibtorrentTorrent final : public EngineTorrent {
 public:
  explicit LibtorrentTorrent(LibtorrentTorrentParts parts);
  ~LibtorrentTorrent() override;  // drops when nobody has

  // ---- EngineTorrent ----
  std::vector<EngineFile*> Files() override;
  EngineStats Stats() override;
  Status VerifyDataContext(const ContextPtr& ctx, const VerifyProgressFunc& progress) override;
  Status ApplyDownloadPolicy(const std::vector<FilePriority>& priorities, bool sequential) override;
  EngineDetails Details(int piece_offset, int piece_limit) override;
  bool InitialVerificationRequired() override;
  std::shared_ptr<StorageFailureSource> StorageFailures() override;
  void SetTrackerSeeding(bool seeding) override;

  // ---- TorrentHandle ----
  void Drop() override;
  void StopDataTransfer() override;
  Error DropError() override;

  const lt::torrent_handle& handle() const { return parts_.handle; }
  const std::shared_ptr<WebSeedSourcePool>& webSeedPool() const { return parts_.web_seed_pool; }

 private:
  friend class LibtorrentFile;
  // libtorrent's per-file progress, refreshed at most every 200 ms so that
  // a sampler asking file by file makes one call per round.
  std::vector<int64_t> fileProgress(bool verified_only);
  void setFilePriority(int index, FilePriority priority);
  void forbidTransferLocked();
  // Closes the web-seed connections: removes the url seeds and cancels the
  // task's exchanges with its sources.
  void closeWebSeedPeers();
  // Waits until no web-seed request has run for a quiet period.
  void waitWebSeedsQuiet();
  // ApplyDownloadPolicy's steps, in order: the selection checked, the
  // window of a sequential task, the storage's file selection, then
  // libtorrent's priorities and flag.
  Status applyLocked(const std::vector<FilePriority>& priorities, bool sequential);
  Status checkPriorities(const std::vector<FilePriority>& priorities) const;
  Result<std::vector<SequentialPiecePolicy>> sequentialWindow(const std::vector<FilePriority>& priorities,
                                                              const lt::torrent_info* info, int piece_count) const;
  Status storeFileSelection(const std::vector<FilePriority>& priorities, const lt::file_storage& fs);
  Status applySequentialLocked(const std::vector<FilePriority>& priorities,
                               const std::vector<SequentialPiecePolicy>& window, int piece_count, bool entering);
  // A task not (or no longer) sequential: libtorrent's file priorities.
  Status applyFileOrderLocked(const std::vector<FilePriority>& priorities, int piece_count, bool entering);
  // Gives libtorrent the file priorities and waits until it has applied
  // them (and so recomputed every piece priority from them); false when
  // libtorrent already had them.
  Result<bool> applyEngineFilesLocked(const std::vector<lt::download_priority_t>& files);
  // libtorrent's state of pieces [begin, end): three calls for the page.
  std::vector<EnginePieceState> pieceStates(int begin, int end, int piece_count);
  void fillDetails(EngineDetails& d);

  // ---- Set at construction. ----
  LibtorrentTorrentParts parts_;
  std::vector<std::unique_ptr<LibtorrentFile>> files_;
  std::vector<EngineFile*> file_ptrs_;
  std::vector<SequentialFilePieceRange> ranges_;  // the pieces each file touches
  std::shared_ptr<StorageFailureSource> failures_;

  std::atomic<SkipReason> skip_reason_;
  std::atomic<bool> gone_{false};  // the drop has taken the torrent out of the session

  std::mutex policy_mu_;  // around transfer-changing libtorrent calls
  bool dropped_ = false;  // guarded by policy_mu_
  std::vector<FilePriority> applied_;  // guarded by policy_mu_: the selection last applied
  bool policy_applied_ = false;        // guarded by policy_mu_
  bool sequential_ = false;            // guarded by policy_mu_
  std::vector<SequentialPiecePolicy> window_;  // guarded by policy_mu_: empty unless sequential

  std::once_flag drop_once_;
  Error drop_err_;  // written once inside drop_once_

  struct ProgressCache {
    std::chrono::steady_clock::time_point at{};
    std::vector<int64_t> bytes;
  };
  // The web-seed byte rate, fed by Stats (the task core's once-a-second
  // sample) and by Details.
  ByteRateSampler web_seed_rate_;
  std::mutex progress_mu_;
  ProgressCache progress_[2];  // guarded by progress_mu_: [0] all bytes, [1] verified pieces only
};

// The storage's failure channel in the task core's form.
std::shared_ptr<StorageFailureSource> StorageFailureSourceOf(std::shared_ptr<FailureChannel> channel);

}  // namespace qorv::torrent
