// Strict SOCKS5 mode end to end: microsocks on its own address, binding
// its outgoing connections there too, so a peer or tracker that sees that
// address was reached through the proxy. Our engine announces to
// opentracker and downloads from a libtorrent seeder with nothing direct.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>

#include "engine_rig.h"
#include "loopback_session.h"
#include "support/subprocess.h"
#include "torrent/support/opentracker_server.h"

namespace qorv::torrent {
namespace {

using testing::EngineRun;
using testing::LoopbackSession;
using testing::TaskRig;
using testing::TorrentRecipe;
using namespace std::chrono_literals;

constexpr const char* kProxyAddress = "127.0.0.6";

TEST(StrictProxyTest, EveryPeerAndTrackerConnectionGoesThroughTheProxy) {
  if (!qorv::testing::HaveProgram("microsocks")) GTEST_SKIP() << "microsocks missing";
  TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kHybrid;
  recipe.files = {{"a.bin", 150000}, {"b.bin", 60000}};
  recipe.piece_length = 16384;
  TaskRig rig(recipe);
  std::vector<std::string> hashes = {rig.torrent().info_hash_v1, rig.torrent().info_hash_v2.substr(0, 40)};
  qorv::testing::OpentrackerServer tracker(hashes, "127.0.0.4");
  ASSERT_TRUE(tracker.ok());
  const int proxy_port = qorv::testing::FreePort(kProxyAddress);
  qorv::testing::Subprocess proxy(
      {"microsocks", "-i", kProxyAddress, "-p", std::to_string(proxy_port), "-b", kProxyAddress}, rig.metainfo_dir() + "/microsocks.log");
  ASSERT_TRUE(qorv::testing::WaitForPort(kProxyAddress, proxy_port));

  LoopbackSession seeder("127.0.0.2");
  lt::torrent_handle seed = testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  seed.add_tracker(lt::announce_entry(tracker.HTTPURL()));
  seed.force_reannounce();

  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  cfg.NoDHT = false;  // asked for, and still off in strict mode
  cfg.DisableUTP = false;
  cfg.Proxy = SOCKS5ProxyConfig{kProxyAddress, proxy_port, "", ""};
  cfg.GlobalTrackers = {tracker.UDPURL(), tracker.HTTPURL()};
  cfg.MaxGlobalTrackersPerTask = 2;
  EngineRun run(rig, cfg);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.engine().ListenPort(), 0) << "nothing listens in strict mode";
  ASSERT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent()) << [&] {
    std::string rows;
    for (const auto& t : run.torrent().Details(0, 1).Trackers) rows += " " + t.URL + "=" + t.Status;
    return rows;
  }();

  // microsocks logs every connection it made for a client: the tracker
  // and the seeder were both reached through it.
  proxy.Stop();
  std::ifstream log(rig.metainfo_dir() + "/microsocks.log");
  const std::string lines((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(lines.find(fmt::format("connected to 127.0.0.4:{}", tracker.port())), std::string::npos) << lines;
  EXPECT_NE(lines.find(fmt::format("connected to 127.0.0.2:{}", seeder.Endpoint().port())), std::string::npos)
      << lines;
  // The UDP tracker cannot be reached through the proxy: its row is gone.
  EngineDetails d = run.torrent().Details(0, 1);
  ASSERT_EQ(d.Trackers.size(), 1u);
  EXPECT_EQ(d.Trackers[0].URL, tracker.HTTPURL());
}

}  // namespace
}  // namespace qorv::torrent
