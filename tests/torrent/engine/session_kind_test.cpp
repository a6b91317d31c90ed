/*
 * Checks how a task is assigned to the normal or the private session, how the shared engine
 * configuration is narrowed for the private one, and how a peer id becomes a session fingerprint.
 * The configuration test follows the real path: the shared settings go through SessionConfigFor,
 * and its result goes on into DownloadSessionSettings, so a switch lost between the two steps
 * would show in the final libtorrent pack.
 */
#include "torrent/engine/session_kind.h"

#include <cstring>

#include <gtest/gtest.h>

#include "torrent/engine/session_settings.h"

namespace qorv::torrent {
namespace {

using lt::settings_pack;

// Either the torrent's private flag or the exact mode "pt" is enough. The mode is compared
// case-sensitively, so "PT" on a public torrent stays in the normal session.
TEST(SessionKindTest, PrivateTorrentsAndPtTasksGoToThePrivateSession) {
  struct Case {
    bool private_torrent;
    std::string mode;
    SessionKind want;
  } cases[] = {
      {false, "bt", SessionKind::kNormal},
      {false, "", SessionKind::kNormal},
      {false, "pt", SessionKind::kPrivate},
      {true, "pt", SessionKind::kPrivate},
      {true, "", SessionKind::kPrivate},
      {false, "PT", SessionKind::kNormal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionKindFor(c.private_torrent, c.mode), c.want) << c.private_torrent << " " << c.mode;
  }
}

TEST(SessionKindTest, PrivateSessionTurnsOffPublicDiscoveryWhateverTheSettingsSay) {
  // Discovery and port mapping are explicitly allowed here, so the private result can only have
  // them off because it was forced.
  LibtorrentEngineConfig cfg;
  cfg.ListenIP = "127.0.0.3";
  cfg.ListenPort = 6881;
  cfg.NoDHT = false;
  cfg.DisablePEX = false;
  cfg.DisablePortForwarding = false;
  cfg.DisableUTP = true;
  cfg.Identity.BEP20Prefix = "-QV0001-";
  cfg.EncryptionMode = "required";

  LibtorrentEngineConfig normal = SessionConfigFor(cfg, SessionKind::kNormal);
  EXPECT_EQ(normal.ListenPort, 6881);
  EXPECT_FALSE(normal.NoDHT);
  EXPECT_FALSE(normal.DisablePEX);

  LibtorrentEngineConfig priv = SessionConfigFor(cfg, SessionKind::kPrivate);
  EXPECT_EQ(priv.ListenPort, 0) << "its own random port";
  EXPECT_TRUE(priv.NoDHT);
  EXPECT_TRUE(priv.DisablePEX);
  EXPECT_TRUE(priv.DisablePortForwarding);
  EXPECT_TRUE(priv.DisableUTP) << "the rest follows the settings";
  EXPECT_EQ(priv.Identity, cfg.Identity);
  EXPECT_EQ(priv.ListenIP, cfg.ListenIP);

  // The port is passed apart from the configuration, whose own port is now 0; 30001 must therefore
  // reach the listen string.
  auto pack = DownloadSessionSettings(priv, 30001);
  ASSERT_TRUE(pack) << pack.error().Message();
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_dht));
  EXPECT_EQ(pack->get_str(settings_pack::dht_bootstrap_nodes), "");
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_lsd));
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_upnp));
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_natpmp));
  EXPECT_EQ(pack->get_str(settings_pack::listen_interfaces), "127.0.0.3:30001");
  EXPECT_EQ(pack->get_int(settings_pack::in_enc_policy), settings_pack::pe_forced);
}

TEST(SessionKindTest, FingerprintCarriesTheWholePeerId) {
  Hash20 id{};
  // Fills the id with 200 to 219, except for a zero at index 3. The zero would end a C string
  // after three bytes, and values above 127 would show up a conversion that treats the id as text.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(i == 3 ? 0 : 200 + i);
  std::string print = SessionPeerFingerprint(id);
  ASSERT_EQ(print.size(), 20u) << "a zero byte inside must not cut it";
  EXPECT_EQ(std::memcmp(print.data(), id.data(), id.size()), 0);
}

}  // namespace
}  // namespace qorv::torrent
