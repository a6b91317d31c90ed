#pragma once
// What the BitTorrent task manager (bt_manager.h) talks through.
//
// The manager never reads settings, opens the database, builds the engine
// or touches piece storage itself. It reaches
// - the record store (Store), implemented by the download task manager's
//   task database;
// - the download engine (DownloadEngine) and its per-task torrent
//   (EngineTorrent, EngineFile, TorrentHandle, StorageOwner), implemented
//   by the engine adapter;
// - the task storage's services (TaskStorageServices: the plan's byte
//   count, the save-folder preflight, the checkpoint path), implemented by
//   the storage library and plugged in by the wiring code, since this
//   library never links the storage;
// - a few function values (preview resolution and release, the default
//   seed policy, the engine factory, the update handlers, the id
//   generator).
//
// Optional engine capabilities are virtual functions whose default body is
// the behaviour of an engine that lacks them; an implementation overrides
// only what it offers.
//
// Threads: every interface here is called from several threads (command
// threads, each execution's runner and awaiter, query threads) and must be
// thread-safe unless a method says otherwise. None may call back into the
// manager: the manager calls several of them while it holds its own locks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/records.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// ---------------------------------------------------------------------------
// The record store.
//
// SaveBTTask writes the whole record under its id, replacing any earlier
// one, and is durable when it returns. The manager calls it synchronously,
// often while it holds its task-map lock, always with a record of its own
// that the store must neither keep a reference to nor change. An error the
// store has already coded (error.h) reaches the manager's caller as it is;
// others are coded by the manager with the operation of the call site.
class Store {
 public:
  virtual ~Store() = default;
  // Every stored record; called once, when the manager is built.
  virtual Result<std::vector<Task>> LoadBTTasks() = 0;
  virtual Status SaveBTTask(const Task& task) = 0;
  virtual Status DeleteBTTask(const std::string& id) = 0;
  // Part of the contract for the store's other users; the manager never
  // calls it. nullopt when no record has the id.
  virtual Result<std::optional<Task>> LoadBTTask(const std::string& id) = 0;
};

// ---------------------------------------------------------------------------
// The task storage's services, as the manager uses them.
class TaskStorageServices {
 public:
  virtual ~TaskStorageServices() = default;
  // The bytes a task's selected, non-padding files occupy once complete,
  // planned from its stored metainfo and its file list (one File per
  // metainfo file, in order). Coded errors (BT_INVALID_METAINFO,
  // BT_INVALID_TASK, BT_METADATA_LIMIT) for a metainfo or file list that
  // cannot be planned. No effect on disk.
  virtual Result<int64_t> PlanMaterializationBytes(std::string_view metainfo,
                                                   const std::vector<File>& files) const = 0;
  // Checks that `save_root` can take `bytes` more: creates it, opens it
  // confined, checks the free space with the reserve and proves it
  // writable with a probe file it removes again. BT_INVALID_PATH or
  // BT_STORAGE_ERROR.
  virtual Status Preflight(std::string_view save_root, int64_t bytes) const = 0;
  // The path of the task's resume checkpoint: its cleaned metainfo_ref
  // followed by ".resume"; "" when the reference is blank.
  virtual std::string ResumePath(const Task& task) const = 0;
};

// ---------------------------------------------------------------------------
// The engine side.

// A file's download priority as the engine takes it.
enum class FilePriority { kSkip, kNormal, kHigh };
// skip -> kSkip, high -> kHigh, anything else -> kNormal.
FilePriority FilePriorityFromText(std::string_view priority);
std::string_view FilePriorityText(FilePriority priority);

// Counters of one engine torrent, cumulative since it was added.
struct EngineStats {
  int64_t BytesReadData = 0;     // payload bytes received
  int64_t BytesWrittenData = 0;  // payload bytes sent
  int ActivePeers = 0;           // peers with an open connection
  int ConnectedSeeders = 0;      // connected peers that have everything
};

// The live view of one engine torrent for the details query.
struct EngineDetails {
  NullableList<PeerDetail> Peers{};
  NullableList<PeerDetail> RecentDisconnects{};
  NullableList<PieceDetail> Pieces{};      // the requested page
  NullableList<TrackerDetail> Trackers{};
  int WebSeedCount = 0;
  NullableList<std::string> WebSeedURLs{};
  int64_t WebSeedDownloaded = 0;
  double WebSeedDownloadSpeed = 0;  // bytes per second
  int PieceCount = 0;
  int CompletedPieceCount = 0;
  int PieceOffset = 0;  // index of the first piece in Pieces
  int PieceLimit = 0;   // the page size asked for
  bool HasMorePieces = false;
};

// One file of an engine torrent. Owned by its torrent and valid while the
// torrent lives. Read from the execution's runner thread.
class EngineFile {
 public:
  virtual ~EngineFile() = default;
  // Bytes of the file the engine holds, verified or not.
  virtual int64_t BytesCompleted() const = 0;
  // Bytes of the file that lie in verified pieces.
  virtual int64_t VerifiedBytesCompleted() const = 0;
  virtual int64_t Length() const = 0;
  virtual void SetPriority(FilePriority priority) = 0;
};

// What an execution's runtime drops when it stops. Drop is called once,
// from the stopping thread (any thread).
class TorrentHandle {
 public:
  virtual ~TorrentHandle() = default;
  // Removes the torrent from the engine and stops its network activity.
  virtual void Drop() = 0;
  // Optional: stop sending and receiving data at once, before the
  // execution's context is cancelled. Absent: nothing happens.
  virtual void StopDataTransfer() {}
  // Optional: the outcome of Drop, read right after it. Absent: a drop
  // never fails.
  virtual Error DropError() { return Error(); }
};

// The storage failures of one engine torrent (usually at most one).
// Thread-safe: the engine reports from its own threads, the manager
// receives on the execution's threads.
class StorageFailureSource {
 public:
  virtual ~StorageFailureSource() = default;
  // A pending failure, taken without waiting; nullopt when none is pending.
  // A delivered empty Error is ignored by the manager.
  virtual std::optional<Error> TryReceive() = 0;
  // Waits until a failure is pending and takes it; nullopt when `ctx` ends
  // first or the source is closed and empty.
  virtual std::optional<Error> Wait(const ContextPtr& ctx) = 0;
};

// A ready StorageFailureSource: a FIFO that the engine side feeds with
// Send and ends with Close. Thread-safe.
class StorageFailureQueue : public StorageFailureSource {
 public:
  void Send(Error err);
  // No further failures; a waiting receiver wakes once the queue is empty.
  void Close();
  std::optional<Error> TryReceive() override;
  std::optional<Error> Wait(const ContextPtr& ctx) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> pending_;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

// Progress of a verification: (pieces checked, piece count). A returned
// error ends the verification with it.
using VerifyProgressFunc = std::function<Status(int64_t checked, int64_t total)>;

// The per-task torrent. Its runner calls Files, Stats, VerifyDataContext,
// ApplyDownloadPolicy and the optional seeding calls; commands call
// ApplyDownloadPolicy too (never two at once: the manager serialises
// them); queries call Details from their own threads.
class EngineTorrent : public TorrentHandle {
 public:
  // One entry per file of the task, in the order of the task's files;
  // owned by the torrent.
  virtual std::vector<EngineFile*> Files() = 0;
  virtual EngineStats Stats() = 0;
  // Checks the task's data against the piece hashes, or returns at once
  // when the engine knows no check is needed. Calls `progress` with
  // (0, count) first and after every piece and stops with its error; stops
  // with ctx's error when ctx ends. Called on the runner thread.
  virtual Status VerifyDataContext(const ContextPtr& ctx, const VerifyProgressFunc& progress) = 0;
  // One priority per task file, in file order (padding files kSkip), and
  // the in-order piece mode. Applied repeatedly with the same values, which
  // must be harmless.
  virtual Status ApplyDownloadPolicy(const std::vector<FilePriority>& priorities, bool sequential) = 0;
  // The live view with pieces from `piece_offset` on, at most `piece_limit`.
  virtual EngineDetails Details(int piece_offset, int piece_limit) = 0;

  // Optional: whether the data must be verified before the task may seed.
  // Absent: always true, so a complete task is verified before it seeds.
  virtual bool InitialVerificationRequired() { return true; }
  // Optional: the torrent's storage failures. Absent (null): storage
  // failures surface only through the torrent's other errors.
  virtual std::shared_ptr<StorageFailureSource> StorageFailures() { return nullptr; }
  // Optional: tells the torrent's tracker announcer that the task seeds.
  // Absent: nothing happens.
  virtual void SetTrackerSeeding(bool /*seeding*/) {}
};

// The task's storage for one execution, closed once by the runtime after
// the torrent is dropped and all of the execution's work has returned.
class StorageOwner {
 public:
  virtual ~StorageOwner() = default;
  virtual Status Close() = 0;
};

// What AddTask gives back. A torrent or storage that comes back together
// with an error is released by the manager at once.
struct EngineAddResult {
  std::shared_ptr<EngineTorrent> torrent;
  std::unique_ptr<StorageOwner> storage;
  Error error;
};

// One engine serves every task. The manager calls AddTask, Close and
// UpdateRateLimits one at a time (under its command lock).
class DownloadEngine {
 public:
  virtual ~DownloadEngine() = default;
  // Adds the task's torrent over the task's own storage. `task` is a
  // private copy whose status is already "checking"; `metainfo` the bytes
  // of its stored metainfo file.
  virtual EngineAddResult AddTask(const Task& task, std::string_view metainfo) = 0;
  // Closes the engine; called only after every execution has stopped.
  virtual Status Close() = 0;
  // Optional: hands new rate limits (as the settings give them) to the
  // live engine. Absent: the change is refused.
  virtual Status UpdateRateLimits(int64_t /*download*/, int64_t /*upload*/) {
    return Fail(Error::New("download engine 不支持热更新限速"));
  }
};

// ---------------------------------------------------------------------------
// Function values handed to the manager.

// Turns a preview token into what the inspection left (metadata, metainfo
// bytes, magnet link, tracker hints). A null source without an error
// counts as not found. Called under the manager's command lock.
using PreviewResolver = std::function<Result<std::shared_ptr<const PreviewSource>>(const std::string& token)>;
// Releases a preview once a task has been made from it.
using PreviewRemover = std::function<void(const std::string& token)>;
// The seed policy a new task starts with.
using SeedPolicyProvider = std::function<SeedPolicy()>;
// Builds the engine from the current settings. Called under the manager's
// engine lock; may take the caller's own configuration locks but must not
// call the manager. A null engine without an error is a failure.
using DownloadEngineFactory = std::function<Result<std::shared_ptr<DownloadEngine>>()>;
// Receive private copies on the manager's notification thread, one at a
// time in order; they must return promptly and never call the manager.
using TaskUpdateHandler = std::function<void(const Task& task)>;
using TasksUpdateHandler = std::function<void(const std::vector<Task>& tasks)>;
// Gives a new task id.
using TaskIDGenerator = std::function<Result<std::string>()>;

}  // namespace qorv::torrent
