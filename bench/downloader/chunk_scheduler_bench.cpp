// Cost of the chunk scheduler's hot operations under contention: claiming a
// piece (one per read of up to 256 KiB), stealing work and picking a hedge
// target, with up to 64 worker threads as a segmented run has.

#include <benchmark/benchmark.h>

#include <limits>
#include <memory>
#include <mutex>

#include "downloader/chunk_scheduler.h"

namespace qorv::downloader {
namespace {

constexpr int64_t kPiece = 256 * 1024;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kHuge = std::numeric_limits<int64_t>::max() / 4;
constexpr int kVictims = 64;
// Victims belong to workers the benchmark threads never are.
constexpr int kVictimWorkerBase = 1000;

// Each worker claims from its own chunk: the per-piece cost of the cursor
// lock when nobody else touches the chunk.
void BM_ClaimOwnChunk(benchmark::State& state) {
  Chunk c(0, 0, kHuge);
  int64_t cursor = 0;
  for (auto _ : state) {
    ClaimResult r = c.TryClaim(cursor, kPiece);
    cursor += r.bytes;
    c.AddDownloadedBytes(r.bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimOwnChunk)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// Every worker races on one chunk (a holder and its hedges): read the
// cursor, claim from it; a lost claim is the normal outcome of the race.
void BM_ClaimSharedChunk(benchmark::State& state) {
  static Chunk shared(0, 0, kHuge);
  int64_t lost = 0;
  for (auto _ : state) {
    ClaimResult r = shared.TryClaim(shared.Current(), kPiece);
    if (r.claimed()) {
      shared.AddDownloadedBytes(r.bytes);
    } else {
      ++lost;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ClaimSharedChunk)->Threads(1)->Threads(64)->UseRealTime();

// A scheduler with 64 large chunks being downloaded by other workers; all
// benchmark threads steal from it (and from each other's stolen chunks)
// until nothing is left to split, then it is replaced by a fresh one.
class StealArena {
 public:
  std::shared_ptr<ChunkScheduler> Current() {
    std::lock_guard lock(mu_);
    if (!sched_) sched_ = fresh();
    return sched_;
  }
  void Exhausted(const std::shared_ptr<ChunkScheduler>& s) {
    std::lock_guard lock(mu_);
    if (sched_ == s) sched_ = fresh();
  }

 private:
  static std::shared_ptr<ChunkScheduler> fresh() {
    ChunkList list;
    for (int i = 0; i < kVictims; ++i) {
      auto c = std::make_shared<Chunk>(i, i * 16 * kMiB, (i + 1) * 16 * kMiB - 1);
      c->Status = ChunkStatus::kDownloading;
      c->WorkerID = kVictimWorkerBase + i;
      list.push_back(std::move(c));
    }
    return NewChunkScheduler(std::move(list));
  }
  std::mutex mu_;
  std::shared_ptr<ChunkScheduler> sched_;
};

void BM_StealWork(benchmark::State& state) {
  static StealArena arena;
  const bool smart = state.range(0) != 0;
  int64_t misses = 0;
  for (auto _ : state) {
    auto sched = arena.Current();
    if (!sched->StealWork(state.thread_index(), 0, smart)) {
      ++misses;
      arena.Exhausted(sched);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["refills"] = benchmark::Counter(static_cast<double>(misses), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_StealWork)->ArgName("smart")->Arg(0)->Arg(1)->Threads(1)->Threads(64)->UseRealTime();

// Hedge selection over 64 slow last chunks held by other workers: pick one
// (it is marked hedged) and clear the mark again.
void BM_FindHedgeTarget(benchmark::State& state) {
  static std::shared_ptr<ChunkScheduler> sched = [] {
    ChunkList list;
    for (int i = 0; i < kVictims; ++i) {
      auto c = std::make_shared<Chunk>(i, i * 4 * kMiB, (i + 1) * 4 * kMiB - 1);
      c->Status = ChunkStatus::kDownloading;
      c->WorkerID = kVictimWorkerBase + i;
      c->Splittable = false;
      c->StoreCurrent(c->End() + 1 - kMiB - i * 1024);
      list.push_back(std::move(c));
    }
    return NewChunkScheduler(std::move(list));
  }();
  int64_t none = 0;
  for (auto _ : state) {
    if (ChunkPtr c = sched->FindHedgeTarget(state.thread_index())) {
      sched->ClearHedged(c->ID);
    } else {
      ++none;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["none"] = benchmark::Counter(static_cast<double>(none), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FindHedgeTarget)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace qorv::downloader

BENCHMARK_MAIN();
