// The half-open limits over libtorrent's per-torrent connection limit: the
// limit for a torrent's next second, and the per-client share.

#include "torrent/engine/half_open_limit.h"

#include <climits>
#include <vector>

#include <gtest/gtest.h>

#include "engine_rig.h"
#include "loopback_session.h"

namespace qorv::torrent {
namespace {

TEST(HalfOpenLimit, ConnectionLimitForTheNextSecond) {
  struct Case {
    int connections, half_open, allowance, max_peers, want;
  } cases[] = {
      {0, 0, 25, 50, 25},    // a new torrent: only the allowance
      {10, 0, 25, 50, 35},   // ten established
      {30, 20, 25, 50, 35},  // ten established, twenty attempts under way
      {40, 0, 25, 50, 50},   // capped by the per-task connections
      {60, 0, 25, 50, 60},   // never below what it has: nothing is dropped
      {5, 5, 0, 0, 5},       // no allowance left: no new attempt
      {0, 0, 0, 0, 1},       // libtorrent's 0 means unlimited: 1 instead
      {3, 1, INT_MAX, 0, INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HalfOpenConnectionLimit(c.connections, c.half_open, c.allowance, c.max_peers), c.want)
        << c.connections << " " << c.half_open << " " << c.allowance << " " << c.max_peers;
  }
}

TEST(HalfOpenLimit, TheClientLimitIsSharedOutOverItsTorrents) {
  HalfOpenBudget budget(25, 100, 50);
  EXPECT_TRUE(budget.Limited());
  const int a = 0, b = 0;  // two clients
  std::vector<std::shared_ptr<void>> members;
  EXPECT_EQ(budget.Allowance(&a), 25);
  for (int n = 1; n <= 4; ++n) members.push_back(budget.Join(&a));
  EXPECT_EQ(budget.Allowance(&a), 25);
  for (int n = 5; n <= 8; ++n) members.push_back(budget.Join(&a));
  EXPECT_EQ(budget.Allowance(&a), 12);
  EXPECT_EQ(budget.Allowance(&b), 25);  // the other client has its own
  for (int n = 9; n <= 300; ++n) members.push_back(budget.Join(&a));
  EXPECT_EQ(budget.Allowance(&a), 1);  // at least one attempt each
  members.resize(2);
  EXPECT_EQ(budget.Allowance(&a), 25);

  EXPECT_EQ(HalfOpenBudget(0, 40, 0).Allowance(&a), 40);
  EXPECT_EQ(HalfOpenBudget(8, 0, 0).Allowance(&a), 8);
  EXPECT_FALSE(HalfOpenBudget(0, 0, 50).Limited());
}


// Through the engine: a task starts with room for its allowance of
// attempts only, and once a peer is established the limit makes room for
// that peer plus the allowance.
TEST(HalfOpenLimit, ATorrentsConnectionLimitFollowsItsEstablishedPeers) {
  testing::TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.files = {{"a.bin", 2'000'000}};
  testing::TaskRig rig(recipe);
  testing::LoopbackSession seeder("127.0.0.2");
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  cfg.MaxHalfOpenConnectionsPerTask = 3;
  cfg.MaxTotalHalfOpenConnections = 100;
  cfg.MaxPeerConnectionsPerTask = 50;
  cfg.MaxDownloadSpeed = 64 * 1024;  // the peer stays connected for a while
  testing::EngineRun run(rig, cfg);
  ASSERT_TRUE(run.ok());
  const lt::torrent_handle& h = testing::HandleOf(run.torrent());
  EXPECT_EQ(h.max_connections(), 3);
  run.ConnectPeer(seeder.Endpoint());
  EXPECT_TRUE(testing::WaitForTorrent(run.torrent(), [&](const lt::torrent_status& s) {
    return s.num_peers == 1 && h.max_connections() == 4;
  })) << testing::Describe(run.torrent()) << " max_connections=" << h.max_connections();
  EXPECT_TRUE(run.Stop());
}

}  // namespace
}  // namespace qorv::torrent
