#pragma once
// DiskSlot: one torrent's storage as a session's TaskDiskIO holds it.
//
// A slot is one of three kinds: a task slot bound to a registered, opened
// task storage; the metadata-only slot of a torrent nobody registered (it
// keeps no data); or a refused slot whose every job fails (the storage did
// not match what libtorrent opened, or was already bound elsewhere).
//
// Jobs. Shared jobs (reads, writes, hashes) run in parallel on a worker
// pool, except that a piece's hash waits for the writes of that piece
// submitted before it: libtorrent asks for the hash as soon as the last
// block is handed to async_write, not when it is written. Exclusive jobs (marks, the selection update, the end of the initial
// verification, release, stop, the check) run one at a time per slot in
// FIFO order on the I/O pool, each only after every shared job submitted
// before it has ended (the slot's barrier), so that a clear, a stop or a
// priority change sees all earlier writes done. Other slots are not held
// up. Every job starts by asking whether the slot is still live: once it is
// abandoned (the engine's detach wait timed out) or detached (libtorrent
// removed the storage) a job is answered by its abort step and never
// touches the store.
//
// Detach. libtorrent removes the storage after its stop; the slot then
// waits for the jobs still running and tells its registration, whose
// Detached() resolves, so the owner may close the task storage.
//
// Threads: the job calls and Abandon are safe from any thread; Detach,
// AbortQueued and `torrent` belong to libtorrent's network thread. Shared
// by TaskDiskIO (while the index is in use) and by every job it queued.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/error.h"
#include "torrent/engine/disk_worker_pool.h"
#include "torrent/engine/unverified_budget.h"
#include "torrent/storage/storage.h"

namespace qorv::torrent {
class StorageRegistration;
class MetadataOnlyStorage;
}  // namespace qorv::torrent

namespace qorv::torrent::detail {

// The worker pools of one session, shared by its slots.
struct DiskPools {
  DiskPools(lt::io_context& ioc, int io_threads, int hash_threads)
      : io("qorv-disk-io", ioc, io_threads), hash("qorv-disk-hash", ioc, hash_threads) {}
  DiskWorkerPool io;
  DiskWorkerPool hash;
};

// What libtorrent showed when it opened the storage.
struct OpenedLayout {
  int num_files = 0;
  int num_pieces = 0;
  int piece_length = 0;
  int64_t total_size = 0;
};

// How a shared job orders against the writes of one piece.
struct PieceOrder {
  enum class Kind : uint8_t { kNone, kWrite, kAfterWrites };
  Kind kind = Kind::kNone;
  int piece = -1;
  static PieceOrder Write(int piece) { return {Kind::kWrite, piece}; }
  static PieceOrder AfterWrites(int piece) { return {Kind::kAfterWrites, piece}; }
};

class DiskSlot : public std::enable_shared_from_this<DiskSlot> {
 public:
  enum class Kind : uint8_t { kTask, kMetadataOnly, kRefused };

  static std::shared_ptr<DiskSlot> ForTask(std::shared_ptr<DiskPools> pools,
                                           std::shared_ptr<StorageRegistration> registration,
                                           lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities);
  static std::shared_ptr<DiskSlot> MetadataOnly(std::shared_ptr<DiskPools> pools, OpenedLayout layout,
                                                std::shared_ptr<MetadataOnlyStorage> metadata);
  // `registration` is the claimed one whose storage did not match, or null.
  static std::shared_ptr<DiskSlot> Refused(std::shared_ptr<DiskPools> pools, Error reason,
                                           std::shared_ptr<StorageRegistration> registration);

  // ---- Constant after construction. ----
  Kind kind() const { return kind_; }
  const std::shared_ptr<StorageRegistration>& registration() const { return registration_; }
  // Task slots only.
  const std::shared_ptr<PieceStore>& store() const { return store_; }
  const std::shared_ptr<TaskStorage>& storage() const { return storage_; }
  const lt::file_storage* files() const;
  const Error& refusal() const { return refusal_; }
  const OpenedLayout& opened() const { return opened_; }
  const std::shared_ptr<MetadataOnlyStorage>& metadata() const { return metadata_; }
  DiskPools& pools() const { return *pools_; }
  // A real file of the torrent for libtorrent's error reports: the one the
  // piece starts in, or the first file.
  lt::file_index_t FileForPiece(lt::piece_index_t piece) const;

  // ---- Jobs; any thread. ----
  // `run` does the job; `abort` answers it without touching the store.
  void RunShared(DiskWorkerPool& pool, std::function<void()> run, std::function<void()> abort,
                 PieceOrder order = PieceOrder());
  void RunExclusive(std::function<void()> run, std::function<void()> abort);
  bool Live() const;

  // ---- Life cycle. ----
  // Any thread: later jobs are aborted; the storage stays attached to
  // libtorrent until it removes it.
  void Abandon();
  // Network thread (remove_torrent): later jobs are aborted; the
  // registration hears once no job of the slot runs any more.
  void Detach();
  // Network thread (the session's abort): exclusive jobs not yet started
  // are aborted now, later ones at once.
  void AbortQueued();

  // libtorrent's file priorities as last accepted; exclusive jobs only.
  lt::aux::vector<lt::download_priority_t, lt::file_index_t>& priorities() { return priorities_; }

  // ---- libtorrent's network thread. ----
  std::shared_ptr<void> torrent;  // keeps libtorrent's torrent alive while jobs run
  int checks = 0;                 // async_check_files calls seen
  bool verification_owed = false;
  std::vector<lt::open_file_state> open_files;  // the last snapshot for get_status
  // The task's cap on written, unverified bytes; task slots with a cap only.
  std::optional<UnverifiedBudget> unverified;

 private:
  enum class State : uint8_t { kBound, kAbandoned, kDetached };
  struct Deferred {
    DiskWorkerPool* pool;
    DiskJob job;
  };
  // The writes of one piece still queued or running, and the hashes
  // waiting for them.
  struct PieceWrites {
    int pending = 0;
    std::vector<Deferred> waiting;
  };
  struct Exclusive {
    uint64_t barrier = 0;  // shared tickets below this must have ended
    std::function<void()> run;
    std::function<void()> abort;
  };

  DiskSlot(Kind kind, std::shared_ptr<DiskPools> pools);
  // Under mu_: whether the job may touch the store, counting it as running.
  bool beginLocked();
  void end();
  void finishShared(uint64_t ticket, PieceOrder order);
  void submitShared(DiskWorkerPool& pool, DiskJob job);
  void pump();
  void notifyDrainedLocked(std::unique_lock<std::mutex>& lock);

  // ---- Set at construction. ----
  const Kind kind_;
  const std::shared_ptr<DiskPools> pools_;
  std::shared_ptr<StorageRegistration> registration_;
  std::shared_ptr<PieceStore> store_;
  std::shared_ptr<TaskStorage> storage_;
  std::shared_ptr<const lt::torrent_info> info_;
  Error refusal_;
  OpenedLayout opened_;
  std::shared_ptr<MetadataOnlyStorage> metadata_;

  // Touched only by exclusive jobs, which never overlap.
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities_;

  mutable std::mutex mu_;
  // ---- Guarded by mu_. ----
  State state_ = State::kBound;
  bool aborting_ = false;
  bool drained_notified_ = false;
  int running_ = 0;
  uint64_t next_ticket_ = 0;
  std::set<uint64_t> outstanding_;  // shared jobs submitted and not ended
  std::unordered_map<int, PieceWrites> piece_writes_;
  std::deque<Exclusive> strand_;
  bool strand_busy_ = false;
};

}  // namespace qorv::torrent::detail
