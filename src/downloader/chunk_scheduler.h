#pragma once
// Hands out the chunks of one segmented run to its chunk workers.
//
// A worker takes the first pending chunk; when none is left it steals the
// back half (capped in smart mode) of the largest remainder another worker
// is still downloading; when nothing can be split it may pick a chunk near
// its end for a hedged duplicate request. The scheduler also records
// completions and failures, resets chunks whose writes were not confirmed,
// and gives the run frame copies of all chunks and the IPs that served data.
//
// One scheduler exists per run: the run frame creates it over the task's
// own chunk objects (shared, not copied) after resume preparation or chunk
// planning and drops it when the run ends; chunks are only ever added (by
// steals). Every worker thread calls in concurrently: each operation holds
// mu_ for its whole duration. Workers advance a chunk's cursor without mu_,
// through Chunk::TryClaim; a steal lowers End under the chunk's cursor lock
// (taken inside mu_), so claims and steals never overlap.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloader/chunk.h"

namespace qorv::downloader {

class ChunkScheduler {
 public:
  // Only remainders above this are split: below it the two halves would be
  // too small to be worth a new connection.
  static constexpr int64_t kMinStealRemainder = 512 * 1024;
  // Neither the victim's part nor the stolen part may be smaller; it also
  // keeps a victim's in-flight piece (at most 256 KiB) inside its new End.
  static constexpr int64_t kMinSplitPart = 256 * 1024;
  // Smart mode steals at most about five seconds of one worker's transfer,
  // but never caps below this.
  static constexpr int64_t kMinSmartStealCap = 2 * 1024 * 1024;
  static constexpr double kSmartStealSeconds = 5;
  // A hedge only pays off for a remainder of at least this.
  static constexpr int64_t kMinHedgeRemainder = 64 * 1024;

  // Keeps the non-null chunks in order; the next split-off chunk gets the
  // highest id + 1 (0 for none).
  explicit ChunkScheduler(ChunkList chunks);
  ChunkScheduler(const ChunkScheduler&) = delete;
  ChunkScheduler& operator=(const ChunkScheduler&) = delete;

  // The first "pending" chunk becomes "downloading" for `worker`
  // (splittable); null when none is pending.
  ChunkPtr GetPendingChunk(int worker);
  // Splits the far part of another worker's largest splittable remainder
  // off into a new "downloading" chunk held by `worker`; null when nothing
  // qualifies. `speed` is one worker's bytes per second, `smart` the task's
  // smart-chunking option.
  ChunkPtr StealWork(int worker, double speed, bool smart);
  // Picks another worker's chunk near its end and marks it hedged; null
  // when none qualifies.
  ChunkPtr FindHedgeTarget(int worker);

  void MarkCompleted(int id);
  void MarkFailed(int id);
  bool MarkHedged(int id);
  void ClearHedged(int id);
  void UpdateResolvedIP(int id, const std::string& ip);

  bool IsAllCompleted() const;
  // True when every byte of every chunk is written and confirmed (and no
  // chunk waits for a reset), whatever the chunks' statuses say: a holder
  // may still be waiting on a connection for bytes another transfer
  // already wrote.
  bool AllBytesConfirmed() const;
  // Marks completed every chunk whose bytes are all confirmed; gives how
  // many changed.
  int CompleteConfirmedChunks();
  // Copies of every chunk in list order.
  ChunkList GetAllChunks() const;
  // Resets every chunk flagged for reset to its first byte; gives how many.
  int ResetRequiredChunks();

  struct Stats {
    int total = 0;
    int completed = 0;
    int downloading = 0;
    int pending = 0;
  };
  Stats GetStats() const;
  // The distinct non-empty resolved IPs of downloading or completed chunks,
  // shuffled.
  std::vector<std::string> GetSuccessfulIPs() const;

 private:
  Chunk* findLocked(int id) const;

  mutable std::mutex mu_;
  ChunkList chunks_;                        // guarded by mu_, claim order
  std::unordered_map<int, size_t> by_id_;  // guarded by mu_: first index of each id
  std::atomic<int64_t> next_id_{0};
  std::atomic<int32_t> completed_{0};
  std::atomic<int32_t> total_{0};
};

using SchedulerPtr = std::shared_ptr<ChunkScheduler>;

inline SchedulerPtr NewChunkScheduler(ChunkList chunks) {
  return std::make_shared<ChunkScheduler>(std::move(chunks));
}

}  // namespace qorv::downloader
