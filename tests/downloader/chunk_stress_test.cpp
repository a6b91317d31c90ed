// Many workers claim, steal and hedge over one virtual file without I/O.
// Every byte must be claimed exactly once and every chunk must end with
// confirmed bytes equal to its size; a steal that let the victim claim past
// the new End would show up as an overlap and an over-counted chunk.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "downloader/chunk_scheduler.h"
#include "downloader/resume.h"

namespace qorv::downloader {
namespace {

constexpr int64_t kFileSize = int64_t{1} << 30;  // 1 GiB
constexpr int kWorkers = 64;
constexpr int64_t kMaxPiece = 256 * 1024;

struct Claim {
  int64_t start;
  int64_t len;
};

struct StressConfig {
  const char* name;
  int initial_chunks;
  bool smart;
  bool hedge;
};

ChunkList plan(int n) {
  ChunkList list;
  const int64_t size = kFileSize / n;
  for (int i = 0; i < n; ++i) {
    const int64_t end = i == n - 1 ? kFileSize - 1 : (i + 1) * size - 1;
    list.push_back(std::make_shared<Chunk>(i, i * size, end));
  }
  return list;
}

// One pass over a chunk, as a chunk transfer does it: claim each piece at the
// local cursor, "write" it, confirm it.
void transfer(Chunk& c, std::mt19937_64& rng, std::vector<Claim>& out) {
  std::uniform_int_distribution<int64_t> piece(1, kMaxPiece);
  int64_t cursor = c.Current();
  for (int n = 0;; ++n) {
    ClaimResult r = c.TryClaim(cursor, piece(rng));
    if (!r.claimed()) return;
    out.push_back({cursor, r.bytes});
    c.AddDownloadedBytes(r.bytes);
    cursor += r.bytes;
    if (r.reached_end) return;
    // Let thieves and hedgers in between pieces, as network reads would.
    if (n % 4 == 3) std::this_thread::yield();
  }
}

void worker(ChunkScheduler& s, const StressConfig& cfg, int index, uint64_t seed, std::vector<Claim>& out,
            std::atomic<int>& steals) {
  std::mt19937_64 rng(seed + index);
  std::uniform_real_distribution<double> speed(0, 2.0 * 1024 * 1024);
  // With fewer chunks than workers the first holders wait for a thief
  // before they start: on a busy machine a holder could otherwise run its
  // whole chunk before any other thread is scheduled, and nothing would be
  // stolen.
  const bool await_thief = cfg.initial_chunks < kWorkers;
  while (!s.IsAllCompleted()) {
    ChunkPtr c = s.GetPendingChunk(index);
    if (c && await_thief) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (steals.load() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (!c && (c = s.StealWork(index, speed(rng), cfg.smart))) steals.fetch_add(1);
    if (!c && cfg.hedge) {
      if (ChunkPtr h = s.FindHedgeTarget(index)) {
        transfer(*h, rng, out);
        s.ClearHedged(h->ID);
        continue;
      }
    }
    if (!c) {
      std::this_thread::yield();
      continue;
    }
    transfer(*c, rng, out);
    if (c->End() < c->Current()) {
      s.MarkCompleted(c->ID);
    } else {
      s.MarkFailed(c->ID);  // lost a piece to a hedge: back to the queue
    }
  }
}

class ChunkStressTest : public ::testing::TestWithParam<StressConfig> {};

void runRound(const StressConfig& cfg, uint64_t seed) {
  ChunkList initial = plan(cfg.initial_chunks);
  ChunkScheduler s(initial);
  std::vector<std::vector<Claim>> claims(kWorkers);
  std::atomic<int> steals{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back([&, i] { worker(s, cfg, i, seed, claims[i], steals); });
    }
  }

  std::vector<Claim> all;
  for (auto& v : claims) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end(), [](const Claim& a, const Claim& b) { return a.start < b.start; });
  int64_t expected = 0;
  for (const Claim& c : all) {
    ASSERT_EQ(c.start, expected) << "overlap or gap at " << expected;
    expected += c.len;
  }
  EXPECT_EQ(expected, kFileSize);

  ChunkList chunks = s.GetAllChunks();
  EXPECT_GT(steals.load(), 0);
  EXPECT_EQ(chunks.size(), initial.size() + static_cast<size_t>(steals.load()));
  for (const auto& c : chunks) {
    EXPECT_EQ(c->Status, ChunkStatus::kCompleted) << c->ID;
    EXPECT_EQ(c->DownloadedBytes(), c->End() - c->Start + 1) << c->ID;
    EXPECT_EQ(c->TotalBytes, c->End() - c->Start + 1) << c->ID;
  }
  EXPECT_TRUE(validateChunkCoverage(chunks, kFileSize));
}

TEST_P(ChunkStressTest, EveryByteIsClaimedExactlyOnce) {
  // Two rounds with different interleavings: a window between a steal's
  // read and its store shows up in only some of them.
  for (uint64_t seed : {0x5eedull, 0xc0ffeeull}) {
    SCOPED_TRACE(seed);
    runRound(GetParam(), seed);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, ChunkStressTest,
                         ::testing::Values(StressConfig{"one_chunk_smart", 1, true, false},
                                           StressConfig{"eight_chunks_halving_with_hedges", 8, false, true},
                                           StressConfig{"sixty_four_chunks_smart_with_hedges", 64, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorv::downloader
