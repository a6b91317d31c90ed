#pragma once
// The per-task engine torrent as the BitTorrent task manager (bt_manager.h)
// drives it: its files, counters, verification, download policy and the
// live view of the details query. Implemented by the engine adapter.
//
// Optional capabilities are virtual functions whose default body is the
// behaviour of an engine that lacks them; an implementation overrides only
// what it offers. Called from several threads (command threads, each
// execution's runner and awaiter, query threads): thread-safe unless a
// method says otherwise, and never calling back into the manager, which
// calls several of them while it holds its own locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "torrent/core/bt_execution_handles.h"
#include "torrent/core/bt_storage_failures.h"
#include "torrent/core/records.h"

namespace qorv::torrent {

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

}  // namespace qorv::torrent
