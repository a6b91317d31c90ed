// The peer policy on real connections: the IP blocklist as libtorrent's
// ip_filter, the peer filter's client-name rules against libtorrent and
// aria2c peers, and a rule change that closes a live connection.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <libtorrent/peer_info.hpp>

#include "engine_rig.h"
#include "loopback_session.h"
#include "support/subprocess.h"
#include "torrent/peers/ip_blocklist.h"
#include "torrent/peers/peer_filter.h"

namespace qorv::torrent {
namespace {

using testing::EngineRun;
using testing::LoopbackSession;
using testing::TaskRig;
using testing::TorrentRecipe;
using namespace std::chrono_literals;

// 300000 bytes in 16384-byte pieces make 19 pieces, the last one short. Piece 12 covers bytes
// 196608 to 212991 and so spans both files.
TorrentRecipe policyV1() {
  TorrentRecipe r;
  r.flavor = testing::Flavor::kV1;
  r.files = {{"a.bin", 200000}, {"b.bin", 100000}};
  r.piece_length = 16384;
  return r;
}

// Loads the rules through a real file. If preparing them fails, the test is marked failed but
// still gets a non-null list, without those rules.
std::shared_ptr<IPBlocklist> blocklistOf(const std::string& dir, const std::string& rules) {
  const std::string path = dir + "/blocklist.txt";
  // The temporary stream is closed at the end of this statement, so the rules are on disk before
  // PrepareIPBlocklist reads them.
  std::ofstream(path) << rules;
  auto prepared = PrepareIPBlocklist(path);
  EXPECT_TRUE(prepared) << prepared.error().Message();
  auto list = std::make_shared<IPBlocklist>();
  if (prepared) list->Replace(*prepared);
  return list;
}

TEST(PeerPolicyTest, BlocklistedSeederIsRefusedAndCounted) {
  TaskRig rig(policyV1());
  LoopbackSession seeder("127.0.0.2");
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  // The /32 covers just the seeder's address. The test keeps its own pointer to the list in cfg
  // and reads the hit counter through it.
  cfg.IPBlocklist = blocklistOf(rig.metainfo_dir(), "127.0.0.2/32\n");
  EngineRun run(rig, cfg);
  ASSERT_TRUE(run.ok());
  run.ConnectPeer(seeder.Endpoint());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A refused peer never appears in the torrent status, so the hit counter is the signal to wait
  // for. Without it, the zero checks below would also pass before the dial had happened.
  while (cfg.IPBlocklist->Stats().HitCount == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(cfg.IPBlocklist->Stats().HitCount, 1u);
  lt::torrent_status s = testing::HandleOf(run.torrent()).status();
  EXPECT_EQ(s.num_peers, 0);
  EXPECT_EQ(s.total_payload_download, 0);
}

TEST(PeerPolicyTest, RuleChangeClosesALiveConnectionWithinAboutASecond) {
  TaskRig rig(policyV1());
  // The seeder announces a client name of its own, which gives the later rule something specific
  // to match.
  LoopbackSession seeder("127.0.0.2", {}, [](lt::settings_pack& s) {
    s.set_str(lt::settings_pack::handshake_client_version, "SlowSeeder/1.0");
  });
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  // The filter starts with no rules so that the seeder is accepted first; the test needs a live
  // connection to close.
  auto filter = std::make_shared<PeerFilter>(std::vector<std::string>{}, std::vector<std::string>{},
                                             std::vector<std::string>{});
  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  cfg.PeerFilter = filter;
  // At 16 KiB/s the 300000 bytes need about 18 s, less whatever burst the limiter allows at the
  // start.
  cfg.MaxDownloadSpeed = 16 * 1024;  // keeps the transfer going for many seconds, loopback or not
  EngineRun run(rig, cfg);
  ASSERT_TRUE(run.ok());
  run.ConnectPeer(seeder.Endpoint());
  // Payload must already be flowing, which proves that the connection got past its handshakes
  // before the rule changes.
  ASSERT_TRUE(testing::WaitForTorrent(run.torrent(), [](const lt::torrent_status& s) {
    return s.num_peers == 1 && s.total_payload_download > 0;
  })) << testing::Describe(run.torrent());

  // The rule is lower case and lacks the version, while the peer calls itself "SlowSeeder/1.0", so
  // this passes only if matching ignores case and accepts part of the name.
  filter->Replace({}, {"slowseeder"});
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::WaitForTorrent(
      run.torrent(), [](const lt::torrent_status& s) { return s.num_peers == 0; }, 5s))
      << testing::Describe(run.torrent());
  // The wait above allows 5 s and this bound 3 s, so a slow close fails here with its time, and a
  // missing one fails there with the torrent's state.
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 3s);
  // libtorrent dials the seeder again; each new connection is refused too.
  EXPECT_GE(filter->Stats().ClientNameHitCount, 1u);
  // An unfinished torrent shows that the peer count fell because of the rule, not because the
  // download completed and the seeder was no longer needed.
  EXPECT_FALSE(testing::HandleOf(run.torrent()).status().is_finished);
}

TEST(PeerPolicyTest, BannedAria2PeerIsDisconnectedAfterItsHandshake) {
  if (!qorv::testing::HaveProgram("aria2c")) GTEST_SKIP() << "aria2c missing";
  TaskRig rig(policyV1());
  const int port = qorv::testing::FreePort("127.0.0.5");
  // aria2 serves the rig's existing files: the integrity check makes it hash them and find them
  // complete, and a seed ratio of 0.0 keeps it seeding however much it uploads.
  qorv::testing::Subprocess aria2(
      {"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
       "--check-integrity=true", "--seed-ratio=0.0", "--bt-seed-unverified=false", "--interface=127.0.0.5",
       "--listen-port=" + std::to_string(port), "--bt-tracker-connect-timeout=1", "--summary-interval=0",
       "--console-log-level=warn", "--dir=" + rig.torrent().save_dir, rig.task().MetainfoRef},
      rig.metainfo_dir() + "/aria2.log");
  // The engine dials once below, so aria2 must be listening by then.
  ASSERT_TRUE(qorv::testing::WaitForPort("127.0.0.5", port));

  auto filter = std::make_shared<PeerFilter>(std::vector<std::string>{}, std::vector<std::string>{"aria2"},
                                             std::vector<std::string>{});
  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  cfg.PeerFilter = filter;
  EngineRun run(rig, cfg);
  ASSERT_TRUE(run.ok());
  run.ConnectPeer(lt::tcp::endpoint(lt::make_address("127.0.0.5"), port));
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // The client name is known only after the peer has been connected and has introduced itself, so
  // the refusal comes later than an address block would.
  while (filter->Stats().ClientNameHitCount == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Read as soon as the loop sees a hit: one banned connection has to count once, not once per
  // check of the same peer.
  EXPECT_EQ(filter->Stats().ClientNameHitCount, 1u);
  EXPECT_TRUE(testing::WaitForTorrent(
      run.torrent(), [](const lt::torrent_status& s) { return s.num_peers == 0; }, 5s));
  EXPECT_FALSE(testing::HandleOf(run.torrent()).status().is_finished);
}

}  // namespace
}  // namespace qorv::torrent
