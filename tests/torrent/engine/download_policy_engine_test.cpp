// The download policy on a live torrent: what libtorrent's piece and file
// priorities become, and a sequential download from a local seeder that
// must arrive in order over one seed connection.

#include <thread>

#include <gtest/gtest.h>
#include <libtorrent/torrent_flags.hpp>

#include "engine_rig.h"
#include "loopback_session.h"

namespace qorv::torrent {
namespace {

using testing::EngineRun;
using testing::HandleOf;
using testing::LoopbackSession;
using testing::TaskRig;
using testing::TorrentRecipe;
using namespace std::chrono_literals;

using P = FilePriority;

std::vector<int> piecePriorities(EngineTorrent& t) {
  std::vector<int> out;
  for (lt::download_priority_t p : HandleOf(t).get_piece_priorities()) out.push_back(static_cast<uint8_t>(p));
  return out;
}

bool sequentialFlag(EngineTorrent& t) { return bool(HandleOf(t).flags() & lt::torrent_flags::sequential_download); }

// Three files over 12 pieces of 32 KiB: a.bin on pieces 0-3 (sharing
// piece 3 with b.bin), b.bin on 3-6, c.bin on 6-11 (sharing piece 6).
struct PolicyRig {
  PolicyRig()
      : rig(
            [] {
              TorrentRecipe r;
              r.flavor = testing::Flavor::kV1;
              r.files = {{"a.bin", 110000}, {"b.bin", 100000}, {"c.bin", 180000}};
              r.piece_length = 32768;
              return r;
            }(),
            {"normal", "skip", "high"}) {}
  TaskRig rig;
};

TEST(DownloadPolicy, SequentialWindowOnTopOfLowPriorityWantedPiecesAndBack) {
  PolicyRig p;
  auto options = testing::EngineOptionsFor(p.rig);
  options.sequential_window_pieces = 4;
  EngineRun run(p.rig, testing::QuietEngineConfig(), options);
  ASSERT_TRUE(run.ok());
  EngineTorrent& t = run.torrent();
  ASSERT_EQ(HandleOf(t).torrent_file()->num_pieces(), 12);

  ASSERT_TRUE(t.ApplyDownloadPolicy({P::kNormal, P::kSkip, P::kHigh}, false));
  EXPECT_EQ(piecePriorities(t), (std::vector<int>{4, 4, 4, 4, 0, 0, 7, 7, 7, 7, 7, 7}));
  EXPECT_FALSE(sequentialFlag(t));

  // The window is the first four wanted pieces; every other wanted piece
  // keeps the lowest priority, so the torrent is not finished when the
  // window is.
  ASSERT_TRUE(t.ApplyDownloadPolicy({P::kNormal, P::kSkip, P::kHigh}, true));
  EXPECT_EQ(piecePriorities(t), (std::vector<int>{4, 4, 4, 4, 0, 0, 1, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(sequentialFlag(t));

  // A file choice changed in sequential mode: libtorrent recomputes the
  // pieces from the files, and the window must survive that.
  ASSERT_TRUE(t.ApplyDownloadPolicy({P::kSkip, P::kNormal, P::kHigh}, true));
  EXPECT_EQ(piecePriorities(t), (std::vector<int>{0, 0, 0, 4, 4, 4, 7, 1, 1, 1, 1, 1}));
  std::vector<int> files;
  for (auto f : HandleOf(t).get_file_priorities()) files.push_back(static_cast<uint8_t>(f));
  EXPECT_EQ(files, (std::vector<int>{0, 4, 7}));

  ASSERT_TRUE(t.ApplyDownloadPolicy({P::kSkip, P::kNormal, P::kHigh}, false));
  EXPECT_EQ(piecePriorities(t), (std::vector<int>{0, 0, 0, 4, 4, 4, 7, 7, 7, 7, 7, 7}));
  EXPECT_FALSE(sequentialFlag(t));
}

TEST(DownloadPolicy, BadInputChangesNothing) {
  PolicyRig p;
  EngineRun run(p.rig, testing::QuietEngineConfig());
  ASSERT_TRUE(run.ok());
  EngineTorrent& t = run.torrent();
  ASSERT_TRUE(t.ApplyDownloadPolicy({P::kNormal, P::kSkip, P::kHigh}, true));
  const std::vector<int> before = piecePriorities(t);

  struct Case {
    std::vector<P> priorities;
    std::string message;
  } cases[] = {
      {{P::kNormal, P::kNormal}, "文件优先级数 2 与引擎文件数 3 不一致"},
      {{P::kNormal, static_cast<P>(9), P::kNormal}, "未知文件优先级 \"9\""},
  };
  for (const Case& c : cases) {
    Status st = t.ApplyDownloadPolicy(c.priorities, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
  }
  EXPECT_EQ(piecePriorities(t), before);
  EXPECT_TRUE(sequentialFlag(t));
}

// The task core may apply a policy after the execution's handle was
// dropped; that must not pass for success.
TEST(DownloadPolicy, ADroppedHandleRefusesThePolicy) {
  PolicyRig p;
  EngineRun run(p.rig, testing::QuietEngineConfig());
  ASSERT_TRUE(run.ok());
  EngineTorrent& t = run.torrent();
  ASSERT_TRUE(t.ApplyDownloadPolicy({P::kNormal, P::kSkip, P::kHigh}, false));
  ASSERT_TRUE(run.Stop());
  for (bool sequential : {false, true}) {
    Status st = t.ApplyDownloadPolicy({P::kNormal, P::kNormal, P::kNormal}, sequential);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "torrent handle 为空");
  }
}

// 64 MiB in 256 pieces with an 8-piece window. The loop plays the task
// core's sampler: it applies the policy about once a second, far slower
// than loopback fills a window, so the window is done long before it moves.
TEST(DownloadPolicy, SequentialDownloadArrivesInOrderOverOneSeedConnection) {
  TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.single_file = true;
  recipe.name = "movie.bin";
  recipe.files = {{"movie.bin", 64 << 20}};
  recipe.piece_length = 256 << 10;
  TaskRig rig(recipe, {"normal"});
  constexpr int kWindow = 8;
  // Pieces complete a little out of order (requests overlap); rarest-first
  // picking over one seed would scatter them over the whole torrent.
  constexpr int kSlack = 48;

  LoopbackSession seeder("127.0.0.2");
  lt::torrent_handle seed = testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  ASSERT_TRUE(seeder.WaitForStatus(seed, [](const lt::torrent_status& s) { return s.is_seeding; }));
  const lt::tcp::endpoint seed_at = seeder.Endpoint();

  auto options = testing::EngineOptionsFor(rig);
  options.sequential_window_pieces = kWindow;
  EngineRun run(rig, testing::QuietEngineConfig(), options);
  ASSERT_TRUE(run.ok());
  EngineTorrent& t = run.torrent();
  ASSERT_TRUE(t.ApplyDownloadPolicy({P::kNormal}, true));
  run.ConnectPeer(seed_at);

  const int pieces = rig.info().num_pieces();
  int samples_mid_way = 0;
  auto next_apply = std::chrono::steady_clock::now() + 1s;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  bool done = false;
  bool connected = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() >= next_apply) {
      ASSERT_TRUE(t.ApplyDownloadPolicy({P::kNormal}, true));
      next_apply += 1s;
    }
    const lt::torrent_status s = HandleOf(t).status(lt::torrent_handle::query_pieces);
    int have = 0;
    int last = -1;
    for (int i = 0; i < s.pieces.size(); ++i) {
      if (s.pieces[lt::piece_index_t(i)]) {
        ++have;
        last = i;
      }
    }
    ASSERT_LT(last, have + kSlack) << "pieces " << have << " complete, the last at " << last;
    if (have > 0 && have < pieces) ++samples_mid_way;
    done = have == pieces;
    if (!done && connected) { ASSERT_GT(s.num_peers, 0) << "the seed was dropped with " << have << " pieces"; }
    connected = connected || s.num_peers > 0;
    (void)seeder.WaitFor([](const lt::alert&) { return false; }, 10ms);
  }
  ASSERT_TRUE(done) << testing::Describe(t);
  EXPECT_GT(samples_mid_way, 3) << "too few samples to see the order";
  (void)seeder.WaitFor([](const lt::alert&) { return false; }, 100ms);
  EXPECT_EQ(seeder.IncomingConnections(), 1) << "the seed connection was dropped and made again";
}

}  // namespace
}  // namespace qorv::torrent
