#pragma once
// TaskStorageRegistry: the opened task storages that a download engine's
// libtorrent sessions may bind, keyed by the info hash exactly as
// libtorrent keys a torrent (info_hashes().get_best(): the v1 hash, or the
// v2 hash cut to 20 bytes for v2-only and hybrid torrents).
//
// libtorrent opens a torrent's storage inside add_torrent, where nothing
// can fail and nothing can be passed in. So the engine opens the task's
// storage first (TaskStorage::Open), registers it here, and adds the
// torrent with ApplyStorageToAddParams; the session's TaskDiskIO finds the
// registration when libtorrent opens the storage and binds it to a slot.
// One StorageRegistration per task execution; it is claimed by the first
// session that opens its torrent and is never bound again.
//
// Threads: the registry and every registration are safe from any thread.
// The task core's threads register, update priorities and wait on the two
// promises; libtorrent's network thread finds, claims and feeds piece
// verdicts (through TaskPiecePlugin); the disk workers fulfil the
// promises. Nothing here is called with a store lock held, and the network
// thread never waits on anything here except the short registry and
// registration mutexes.
//
// Ownership: the engine owns the TaskStorage (shared with its
// registration) and closes it only after Detached() resolved, so no disk
// job of libtorrent ever meets a closed store. A registration leaves the
// registry by itself once its slot has drained, or by Unregister when the
// torrent was never added.

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/storage_defs.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/error.h"
#include "torrent/storage/storage.h"

namespace qorv::torrent {

namespace detail {
class DiskSlot;
}  // namespace detail

class TaskStorageRegistry;

// The key libtorrent opens a torrent's storage under.
lt::sha1_hash StorageKey(const lt::torrent_info& info);

// libtorrent's file priority for a task file's priority: "skip" and pads
// don't download, "high" is libtorrent's top priority, the rest its default.
lt::download_priority_t EngineFilePriority(std::string_view priority, bool padding);
// And back: 0 or a pad is "skip", libtorrent's top priority "high", any
// other "normal".
std::string_view StorageFilePriority(lt::download_priority_t priority, bool padding);

class StorageRegistration {
 public:
  // ---- Constant after registration. ----
  const lt::sha1_hash& Key() const { return key_; }
  const std::string& TaskID() const { return task_id_; }
  // The save root: libtorrent's save_path for the torrent.
  const std::string& SavePath() const { return save_path_; }
  SkipReason InitialVerificationSkipReason() const { return skip_reason_; }
  const std::shared_ptr<TaskStorage>& Storage() const { return storage_; }
  const std::shared_ptr<PieceStore>& Store() const { return store_; }
  const std::shared_ptr<const lt::torrent_info>& Info() const { return info_; }
  // The store's layout and the selection last applied (what a binding
  // must show).
  std::vector<StoreFileLayout> Layout() const;

  // ---- Any thread. ----
  // A session holds the torrent's storage and has not detached it yet.
  bool Bound() const;
  // Resolves when the initial verification has ended: success when none was
  // owed or its state was saved; otherwise why not (the storage could not
  // be bound, the verified state could not be saved, the torrent's storage
  // went away first). A failure found by a hash or a read while checking
  // reaches the task through the storage's failure channel instead.
  std::shared_future<Status> VerificationDone() const { return verification_future_; }
  // Resolves once libtorrent has removed the torrent's storage (or its
  // session is gone) and no disk job of it is still running.
  std::shared_future<void> Detached() const { return detached_future_; }
  // Waits for Detached() at most `timeout`. On time-out it logs, abandons the
  // storage (every disk job not yet started is answered operation_aborted
  // without touching the store), frees the key and returns false. A
  // registration no session has claimed (its add failed or never came)
  // resolves at once and can no longer be claimed.
  bool WaitDetached(std::chrono::nanoseconds timeout);
  // Applies a new file selection (one "skip"/"normal"/"high" per file, pads
  // included). While bound it runs on the storage's exclusive strand behind
  // every earlier disk job and is awaited (so never call it from
  // libtorrent's network thread); the engine then calls prioritize_files,
  // whose echo changes nothing more.
  Status UpdatePriorities(const std::vector<std::string>& priorities);
  // libtorrent's file priorities for the registered selection.
  std::vector<lt::download_priority_t> FilePriorities() const;

  // ---- libtorrent's network thread. ----
  // The piece passed its hash: marked complete on the strand unless the
  // store already has it.
  void OnPiecePass(lt::piece_index_t piece);
  // The check (or the trusted resume) has ended: the initial verification
  // is completed on the strand after every mark queued before.
  void OnFilesChecked();

  // ---- The disk back-end. ----
  // The first session to open the torrent claims the registration; later
  // ones get false.
  bool Claim(const std::shared_ptr<detail::DiskSlot>& slot);
  // Why libtorrent's storage_params do not match the registered storage;
  // the empty error when they do.
  Error CheckBinding(const lt::storage_params& params) const;
  // Applies a selection at once (the strand's own priority job, or no
  // session holds the storage).
  Status ApplyPriorities(const std::vector<std::string>& priorities);
  // Resolves VerificationDone() once (later calls do nothing).
  void FinishVerification(Status result);
  // The claimed slot has drained after its detach: resolves Detached()
  // (and VerificationDone() when still open) and leaves the registry.
  void OnSlotDrained();

  StorageRegistration(const StorageRegistration&) = delete;
  StorageRegistration& operator=(const StorageRegistration&) = delete;
  ~StorageRegistration();

 private:
  friend class TaskStorageRegistry;
  StorageRegistration() = default;
  void leaveRegistry();

  // ---- Set at registration. ----
  lt::sha1_hash key_;
  std::string task_id_;
  std::string save_path_;
  SkipReason skip_reason_ = SkipReason::kNone;
  std::shared_ptr<TaskStorage> storage_;
  std::shared_ptr<PieceStore> store_;
  std::shared_ptr<const lt::torrent_info> info_;
  std::weak_ptr<TaskStorageRegistry> registry_;

  mutable std::mutex mu_;
  // ---- Guarded by mu_. ----
  std::vector<std::string> priorities_;  // the selection last applied
  std::vector<StoreFileLayout> layout_;   // its selected flags follow priorities_
  bool claimed_ = false;
  bool drained_ = false;
  bool verification_finished_ = false;
  std::weak_ptr<detail::DiskSlot> slot_;

  // Written once each, under mu_.
  std::promise<Status> verification_;
  std::shared_future<Status> verification_future_;
  std::promise<void> detached_;
  std::shared_future<void> detached_future_;
};

class TaskStorageRegistry : public std::enable_shared_from_this<TaskStorageRegistry> {
 public:
  static std::shared_ptr<TaskStorageRegistry> Create();

  // Registers the task's opened storage with the info it was opened with
  // (the task's files give the priorities). BT_STORAGE_ERROR when the
  // storage is not open or does not fit the info; BT_DUPLICATE_INFOHASH
  // when a registration under the same key has not drained yet.
  Result<std::shared_ptr<StorageRegistration>> Register(const Task& task, std::shared_ptr<TaskStorage> storage,
                                                        std::shared_ptr<const lt::torrent_info> info);
  // Removes the registration if it is still the one under its key (the
  // torrent was never added, or its add failed).
  void Unregister(const std::shared_ptr<StorageRegistration>& registration);
  std::shared_ptr<StorageRegistration> Find(const lt::sha1_hash& key) const;
  size_t Size() const;

 private:
  TaskStorageRegistry() = default;

  mutable std::mutex mu_;
  std::map<lt::sha1_hash, std::shared_ptr<StorageRegistration>> entries_;  // guarded by mu_
};

// Fills what the storage decides in libtorrent's add parameters: the
// torrent info, save_path, the file priorities, have_pieces (only for a
// trusted checkpoint; libtorrent re-checks every other start), the piece
// plugin, and the flags the storage relies on (duplicate_is_error set;
// seed_mode, upload_mode and no_verify_files cleared). The engine sets the
// rest (paused, auto_managed, trackers, peers).
void ApplyStorageToAddParams(const std::shared_ptr<StorageRegistration>& registration,
                             lt::add_torrent_params& params);

}  // namespace qorv::torrent
