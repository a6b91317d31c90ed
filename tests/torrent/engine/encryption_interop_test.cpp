// The three encryption modes against real peers: aria2c requiring RC4
// (every mode reaches it: "allowed" and "preferred" fall back to or start
// with the encrypted handshake), and a libtorrent seeder that speaks only
// plaintext (only "required" must not reach it).

#include <gtest/gtest.h>

#include "engine_rig.h"
#include "loopback_session.h"
#include "support/subprocess.h"

namespace qorv::torrent {
namespace {

using testing::EngineRun;
using testing::LoopbackSession;
using testing::TaskRig;
using testing::TorrentRecipe;
using namespace std::chrono_literals;

TorrentRecipe smallV1() {
  TorrentRecipe r;
  r.flavor = testing::Flavor::kV1;
  r.files = {{"a.bin", 150000}, {"b.bin", 60000}};
  r.piece_length = 16384;
  return r;
}

class EncryptionWithAria2 : public ::testing::TestWithParam<std::string> {};

TEST_P(EncryptionWithAria2, DownloadsFromAPeerThatRequiresRC4) {
  if (!qorv::testing::HaveProgram("aria2c")) GTEST_SKIP() << "aria2c missing";
  TaskRig rig(smallV1());
  const int port = qorv::testing::FreePort("127.0.0.5");
  qorv::testing::Subprocess aria2(
      {"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
       "--check-integrity=true", "--seed-ratio=0.0", "--bt-require-crypto=true", "--bt-min-crypto-level=arc4",
       "--interface=127.0.0.5", "--listen-port=" + std::to_string(port), "--summary-interval=0",
       "--console-log-level=warn", "--dir=" + rig.torrent().save_dir, rig.task().MetainfoRef},
      rig.metainfo_dir() + "/aria2.log");
  ASSERT_TRUE(qorv::testing::WaitForPort("127.0.0.5", port));
  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  cfg.EncryptionMode = GetParam();
  EngineRun run(rig, cfg);
  ASSERT_TRUE(run.ok());
  const lt::tcp::endpoint aria(lt::make_address("127.0.0.5"), port);
  // aria2c may still be checking its data when the first attempt comes.
  const auto deadline = std::chrono::steady_clock::now() + testing::kEngineWait;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    run.ConnectPeer(aria);
    done = testing::WaitForTorrent(run.torrent(), testing::Finished, 3s);
  }
  EXPECT_TRUE(done) << testing::Describe(run.torrent());
}

INSTANTIATE_TEST_SUITE_P(Modes, EncryptionWithAria2, ::testing::Values("allowed", "preferred", "required"));

TEST(EncryptionTest, RequiredRefusesAPlaintextOnlyPeerThatTheOtherModesReach) {
  struct Case {
    std::string mode;
    bool reaches;
  } cases[] = {{"allowed", true}, {"preferred", true}, {"required", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TaskRig rig(smallV1());
    LoopbackSession seeder("127.0.0.2", {}, [](lt::settings_pack& s) {
      s.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
      s.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
    });
    testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
    LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
    cfg.EncryptionMode = c.mode;
    EngineRun run(rig, cfg);
    ASSERT_TRUE(run.ok());
    run.ConnectPeer(seeder.Endpoint());
    if (c.reaches) {
      EXPECT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent());
    } else {
      // No data can ever come; three seconds cover the connect and its retry.
      EXPECT_FALSE(testing::WaitForTorrent(
          run.torrent(), [](const lt::torrent_status& s) { return s.total_payload_download > 0; }, 3s));
    }
  }
}

}  // namespace
}  // namespace qorv::torrent
