#pragma once
// One byte range of a segmented download.
//
// A Chunk covers [Start, End] (inclusive) of the target file. Chunk workers
// claim pieces of it through its claim cursor, a steal of the run's
// ChunkScheduler lowers its End and hands the bytes above to a new chunk,
// and the task persists it. Chunks are owned by shared_ptr: the task's chunk
// list and the running scheduler hold the same objects for the length of a
// run.
//
// Thread contract:
// - Start and ID are fixed once the chunk is shared.
// - Current and End are read lock-free (atomics) but change only under the
//   chunk's cursor lock: claims, rollbacks, cursor resets and the steal's
//   re-read/check/lower of End all take it, so a claim and a steal are
//   linearizable and no writer can claim bytes that a steal gave away.
// - DownloadedBytes changes by atomic add or store.
// - Status, WorkerID, Splittable and TotalBytes change only under the
//   scheduler's lock during a run and under the task's state lock outside a
//   run.
// - Hedged, ResetRequired and ResolvedIP are guarded by the chunk's own mu_.
// Lock order: scheduler lock, then mu_, then the cursor lock (innermost);
// nothing else is taken while the cursor lock is held.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::downloader {

enum class ChunkStatus {
  kPending,      // "pending": free to be claimed
  kDownloading,  // "downloading": held by a worker
  kCompleted,    // "completed"
  kFailed,       // "failed": accepted from stored records only; resume turns it into pending
};

std::string_view ToString(ChunkStatus s);
// False for a text outside the vocabulary.
bool ParseChunkStatus(std::string_view text, ChunkStatus* out);

// What a claim of a piece gave.
struct ClaimResult {
  enum class Kind {
    kClaimed,   // [cursor, cursor + bytes) is the caller's to write
    kFinished,  // End is below the cursor: the chunk's work is done (maybe at a lowered End)
    kLost,      // another writer moved the cursor: drop the piece, write nothing
  };
  Kind kind = Kind::kLost;
  int64_t bytes = 0;         // bytes granted (kClaimed only); at most the piece's size
  bool reached_end = false;  // the grant ends at End: the chunk is finished after this piece

  bool claimed() const { return kind == Kind::kClaimed; }
};

class Chunk {
 public:
  Chunk() = default;
  // A new pending chunk over [start, end], cursor at start, splittable.
  Chunk(int id, int64_t start, int64_t end);
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  int ID = 0;
  int64_t Start = 0;
  ChunkStatus Status = ChunkStatus::kPending;
  int64_t TotalBytes = 0;  // End - Start + 1, kept in step with End
  int WorkerID = 0;
  bool Splittable = false;

  // Lock-free reads of the cursors.
  int64_t End() const { return end_.load(std::memory_order_acquire); }
  int64_t Current() const { return current_.load(std::memory_order_acquire); }
  int64_t DownloadedBytes() const { return downloaded_.load(std::memory_order_acquire); }
  // End - Current + 1 without a lock; negative when a writer passed End.
  int64_t Remaining() const { return End() - Current() + 1; }

  // Claims up to `n` bytes at `cursor` (the writer's local cursor). The
  // grant is cut at End as it stands under the cursor lock; the cursor then
  // moves to cursor + grant. Steals take the same lock, so a grant never
  // reaches past an End that a steal has already lowered.
  ClaimResult TryClaim(int64_t cursor, int64_t n);
  // Moves the cursor back from claim_end to claim_start after a failed
  // write; false when the cursor has moved on since (the chunk must then be
  // reset whole).
  bool RollbackClaim(int64_t claim_start, int64_t claim_end);
  // Puts the cursor at `value` (resets and resume preparation).
  void StoreCurrent(int64_t value);
  // Sets End (record loading and chunk planning). Steals lower End only
  // through the scheduler, which re-checks the cursor first.
  void StoreEnd(int64_t value);

  void AddDownloadedBytes(int64_t n) { downloaded_.fetch_add(n, std::memory_order_acq_rel); }
  void StoreDownloadedBytes(int64_t n) { downloaded_.store(n, std::memory_order_release); }

  void SetResolvedIP(std::string ip);
  std::string GetResolvedIP() const;
  bool isHedged() const;
  void setHedged(bool flag);
  void MarkResetRequired();
  bool RequiresReset() const;
  void ClearResetRequired();

 private:
  friend class ChunkScheduler;

  std::atomic<int64_t> end_{0};
  std::atomic<int64_t> current_{0};
  std::atomic<int64_t> downloaded_{0};
  std::mutex cursor_mu_;  // serialises every change of current_ and end_

  mutable std::mutex mu_;
  bool hedged_ = false;          // guarded by mu_
  bool reset_required_ = false;  // guarded by mu_
  std::string resolved_ip_;      // guarded by mu_
};

using ChunkPtr = std::shared_ptr<Chunk>;
using ChunkList = std::vector<ChunkPtr>;

// A copy of one chunk (counters, status, flags and resolved IP of this
// moment; Hedged false). Safe while workers run.
ChunkPtr snapshotChunk(const Chunk& c);

}  // namespace qorv::downloader
