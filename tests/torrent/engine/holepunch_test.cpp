// What our extended handshake advertises, as a stock libtorrent seeder
// receives it: every extension of ours but "ut_holepunch", which a stock
// libtorrent leecher does advertise.

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>

#include "engine_rig.h"
#include "loopback_session.h"

namespace qorv::torrent {
namespace {

using testing::LoopbackSession;
using testing::TaskRig;
using namespace std::chrono_literals;

// Records the extension names of every extended handshake, by remote address.
class HandshakeCapture final : public lt::plugin {
 public:
  struct Seen {
    std::mutex mu;
    std::map<std::string, std::set<std::string>> names;  // guarded by mu
  };
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&, lt::client_data_t) override {
    struct Torrent final : lt::torrent_plugin {
      std::shared_ptr<Seen> seen;
      std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
        struct Peer final : lt::peer_plugin {
          std::shared_ptr<Seen> seen;
          std::string remote;
          bool on_extension_handshake(const lt::bdecode_node& n) override {
            lt::bdecode_node m = n.dict_find_dict("m");
            std::lock_guard lock(seen->mu);
            auto& names = seen->names[remote];
            for (int i = 0; i < m.dict_size(); ++i) names.insert(std::string(m.dict_at(i).first));
            names.insert("");  // a handshake came, even an empty one
            return true;
          }
        };
        auto p = std::make_shared<Peer>();
        p->seen = seen;
        p->remote = pc.remote().address().to_string();
        return p;
      }
    };
    auto t = std::make_shared<Torrent>();
    t->seen = seen_;
    return t;
  }
  std::set<std::string> NamesFrom(const std::string& address) {
    std::lock_guard lock(seen_->mu);
    auto it = seen_->names.find(address);
    return it == seen_->names.end() ? std::set<std::string>{} : it->second;
  }

 private:
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

std::set<std::string> waitForNames(HandshakeCapture& capture, const std::string& address) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto names = capture.NamesFrom(address);
    if (!names.empty()) return names;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

TEST(HolepunchTest, OurHandshakeNeverAdvertisesHolePunching) {
  testing::TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  TaskRig rig(recipe);
  auto capture = std::make_shared<HandshakeCapture>();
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
