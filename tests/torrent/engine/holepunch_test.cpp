// What our extended handshake advertises, as a stock libtorrent seeder
// receives it: every extension of ours but "ut_holepunch", which a stock
// libtorrent leecher does advertise.

#include <gtest/gtest.h>

#include "engine_rig.h"
#include "loopback_session.h"
#include "peer_capture.h"

namespace qorv::torrent {
namespace {

using testing::LoopbackSession;
using testing::TaskRig;
using namespace std::chrono_literals;

std::set<std::string> waitForNames(const testing::PeerCapture& capture, const std::string& address) {
  std::optional<testing::SeenPeer> seen = capture.WaitFor(address, 15s);
  if (!seen) return {};
  std::set<std::string> names = seen->extensions;
  names.insert("");  // a handshake came, even an empty one
  return names;
}

TEST(HolepunchTest, OurHandshakeNeverAdvertisesHolePunching) {
  testing::TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  TaskRig rig(recipe);
  auto capture = std::make_shared<testing::PeerCapture>();
  LoopbackSession seeder("127.0.0.2");
  seeder.session().add_extension(capture);
  lt::torrent_handle seed = testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);

  // The control: a stock leecher advertises it.
  testing::TaskRig other(recipe);
  LoopbackSession stock("127.0.0.7");
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(rig.info());
  atp.save_path = other.save_root();
  lt::torrent_handle h = stock.session().add_torrent(std::move(atp));
  h.connect_peer(seeder.Endpoint());
  std::set<std::string> stock_names = waitForNames(*capture, "127.0.0.7");
  EXPECT_TRUE(stock_names.contains("ut_holepunch"));

  testing::EngineRun run(rig, testing::QuietEngineConfig());
  ASSERT_TRUE(run.ok());
  run.ConnectPeer(seeder.Endpoint());
  std::set<std::string> ours = waitForNames(*capture, testing::kEngineAddress);
  ASSERT_FALSE(ours.empty()) << "no extended handshake from our engine";
  EXPECT_TRUE(ours.contains("ut_metadata"));
  EXPECT_FALSE(ours.contains("ut_holepunch"));
}

}  // namespace
}  // namespace qorv::torrent
