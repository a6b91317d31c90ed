// The running-task details of a live torrent: a stock seeder found through
// opentracker by our announcer, then the peer row, the tracker row and the
// piece pages; and what is left once the torrent is gone.

#include <thread>

#include <gtest/gtest.h>
#include <libtorrent/announce_entry.hpp>

#include "engine_rig.h"
#include "loopback_session.h"
#include "torrent/support/opentracker_server.h"

namespace qorv::torrent {
namespace {

using testing::LoopbackSession;
using testing::TaskRig;
using testing::TorrentRecipe;
using namespace std::chrono_literals;

using P = FilePriority;

TEST(RunningDetails, PeerTrackerAndPieceRowsOfALiveTorrent) {
  // 250 pieces of 16 KiB: a.bin on 0-97, b.bin (skipped) on 97-146, c.bin on
  // 146-249, so pieces 98-145 are wanted by nobody.
  TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.files = {{"a.bin", 1'600'000}, {"b.bin", 800'000}, {"c.bin", 1'696'000}};
  recipe.piece_length = 16384;
  TaskRig rig(recipe, {"normal", "skip", "normal"});
  ASSERT_EQ(rig.info().num_pieces(), 250);

  qorv::testing::OpentrackerServer tracker({rig.torrent().info_hash_v1}, "127.0.0.4");
  ASSERT_TRUE(tracker.ok());
  LoopbackSession seeder("127.0.0.2");
  lt::torrent_handle seed = testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  const uint16_t seed_port = seeder.Endpoint().port();
  seed.add_tracker(lt::announce_entry(tracker.HTTPURL()));
  seed.force_reannounce();

  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  cfg.GlobalTrackers = {tracker.HTTPURL()};
  cfg.MaxGlobalTrackersPerTask = 1;
  auto options = testing::EngineOptionsFor(rig);
  // A finished torrent would drop its seed at once; keep it to read its row.
  options.tweak_settings = [](lt::settings_pack& s) { s.set_bool(lt::settings_pack::close_redundant_connections, false); };
  testing::EngineRun run(rig, cfg, options);
  ASSERT_TRUE(run.ok());
  EngineTorrent& t = run.torrent();
  ASSERT_TRUE(t.ApplyDownloadPolicy({P::kNormal, P::kSkip, P::kNormal}, false));
  ASSERT_TRUE(testing::WaitForTorrent(t, testing::Finished)) << testing::Describe(t);

  EngineDetails d = t.Details(0, 100);
  ASSERT_EQ(d.Peers.size(), 1u);
  const PeerDetail& peer = d.Peers[0];
  EXPECT_EQ(peer.Address, "127.0.0.2:" + std::to_string(seed_port));
  EXPECT_EQ(peer.Source, "Tr") << "found by our announcer";
  EXPECT_EQ(peer.Network, "tcp");
  EXPECT_FALSE(peer.Client.empty());
  EXPECT_TRUE(peer.Seeder);
  EXPECT_EQ(peer.RemotePieceCount, 250);
  EXPECT_GT(peer.Downloaded, 0);
  EXPECT_FALSE(peer.State.empty()) << "the diagnostics know the connection";
  EXPECT_GE(peer.ConnectedSeconds, 0);

  ASSERT_EQ(d.Trackers.size(), 1u);
  EXPECT_EQ(d.Trackers[0].URL, tracker.HTTPURL());
  EXPECT_EQ(d.Trackers[0].Source, "global");
  EXPECT_EQ(d.Trackers[0].Status, "success");

  EXPECT_EQ(d.PieceCount, 250);
  EXPECT_EQ(d.CompletedPieceCount, 250 - 48);
  EXPECT_EQ(d.PieceOffset, 0);
  EXPECT_EQ(d.PieceLimit, 100);
  ASSERT_EQ(d.Pieces.size(), 100u);
  EXPECT_TRUE(d.HasMorePieces);
  struct Row {
    int index;
    std::string status, priority;
  } rows[] = {{0, "complete", "normal"}, {97, "complete", "normal"}, {98, "pending", "none"}, {99, "pending", "none"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(d.Pieces[static_cast<size_t>(r.index)].Index, r.index);
    EXPECT_EQ(d.Pieces[static_cast<size_t>(r.index)].Status, r.status);
    EXPECT_EQ(d.Pieces[static_cast<size_t>(r.index)].Priority, r.priority);
  }

  EngineDetails tail = t.Details(200, 100);
  ASSERT_EQ(tail.Pieces.size(), 50u);
  EXPECT_EQ(tail.Pieces.front().Index, 200);
  EXPECT_EQ(tail.Pieces.back().Status, "complete");
  EXPECT_FALSE(tail.HasMorePieces);
  EngineDetails past = t.Details(250, 100);
  EXPECT_TRUE(past.Pieces.empty());
  EXPECT_FALSE(past.HasMorePieces);

  // The seeder goes: its connection becomes a new disconnect row. The seeder
  // also learns of us from the tracker, so a second connection between the
  // two may have been closed as a duplicate already, or our side may try the
  // peer again after it went: look among the rows added from here on.
  const size_t before = t.Details(0, 1).RecentDisconnects.size();
  seeder.session().remove_torrent(seed);
  auto seed_row = [&](const EngineDetails& d) -> const PeerDetail* {
    const size_t added = d.RecentDisconnects.size() - std::min(before, d.RecentDisconnects.size());
    for (size_t i = 0; i < added; ++i) {
      if (d.RecentDisconnects[i].Address == peer.Address) return &d.RecentDisconnects[i];
    }
    return nullptr;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  EngineDetails after = t.Details(0, 1);
  // A retry of the gone seeder may be listed until its handshake is refused.
  while ((seed_row(after) == nullptr || !after.Peers.empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    after = t.Details(0, 1);
  }
  const PeerDetail* row = seed_row(after);
  ASSERT_NE(row, nullptr) << "no disconnect row for the seeder's connection";
  EXPECT_EQ(row->State, "disconnected");
  EXPECT_FALSE(row->DisconnectReason.empty());
  EXPECT_TRUE(after.Peers.empty()) << after.Peers.size() << " peers, first " << after.Peers[0].Address << " "
                                   << after.Peers[0].State << ", " << after.RecentDisconnects.size() - before
                                   << " new disconnect rows";

  // Without its torrent the handle gives back the page and empty lists.
  t.Drop();
  EngineDetails gone = t.Details(5, 10);
  EXPECT_EQ(gone.PieceOffset, 5);
  EXPECT_EQ(gone.PieceLimit, 10);
  EXPECT_EQ(gone.PieceCount, 0);
  EXPECT_TRUE(gone.Pieces.empty() && gone.Peers.empty() && gone.Trackers.empty());
  EXPECT_FALSE(gone.Pieces.IsNull() || gone.Peers.IsNull() || gone.Trackers.IsNull());
}

// A peer that connects to us meets our plugin while libtorrent is still
// attaching it to the torrent; it must be recorded, not read too early.
TEST(RunningDetails, IncomingPeerIsRecordedWithItsSource) {
  TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.files = {{"a.bin", 300'000}};
  recipe.piece_length = 16384;
  TaskRig rig(recipe);
  LoopbackSession seeder("127.0.0.2");
  lt::torrent_handle seed = testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  testing::EngineRun run(rig, testing::QuietEngineConfig());
  ASSERT_TRUE(run.ok());
  EngineTorrent& t = run.torrent();
  ASSERT_TRUE(t.ApplyDownloadPolicy({P::kNormal}, false));
  // Slow enough that the download is still on while we look at it.
  ASSERT_TRUE(run.engine().UpdateRateLimits(16 << 10, 0));
  seed.connect_peer(lt::tcp::endpoint(lt::make_address(testing::kEngineAddress), run.engine().ListenPort()));

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  EngineDetails d;
  while (std::chrono::steady_clock::now() < deadline) {
    d = t.Details(0, 1);
    if (!d.Peers.empty() && !d.Peers[0].State.empty() && d.Peers[0].Seeder) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(d.Peers.size(), 1u) << testing::Describe(t);
  EXPECT_EQ(d.Peers[0].Source, "I");
  EXPECT_EQ(d.Peers[0].Network, "tcp");
  EXPECT_FALSE(d.Peers[0].State.empty());
  EXPECT_TRUE(d.Peers[0].Seeder);
}

}  // namespace
}  // namespace qorv::torrent
