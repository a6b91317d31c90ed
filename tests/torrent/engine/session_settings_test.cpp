/*
 * Checks the translation of the engine configuration into a libtorrent settings pack. The first
 * tests take the steps alone: parsing the listen address, writing it into a pack, and choosing the
 * encryption policy. The later ones run DownloadSessionSettings, which combines those steps with
 * limits, identity and proxy, and read the finished pack back. Failures are checked at both
 * levels: a step gives a plain message, and the whole wraps it in a coded error naming the
 * operation that failed.
 */
#include "torrent/engine/session_settings.h"

#include <gtest/gtest.h>

#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

using lt::settings_pack;

// Empty or blank input means both address families. Other input is trimmed and normalised: an
// IPv4-mapped IPv6 address becomes plain IPv4, and "2001:db8:0::1" is shortened to "2001:db8::1".
// Brackets are added only when the interface string is built, where they keep the port apart from
// an IPv6 address.
TEST(ListenAddressTest, ParsesLiteralsAndPicksTheFamily) {
  struct Case {
    std::string in;
    ListenAddress want;
    std::string interfaces;  // on port 7000
  } cases[] = {
      {"", {"", true, true}, "0.0.0.0:7000,[::]:7000"},
      {" \t ", {"", true, true}, "0.0.0.0:7000,[::]:7000"},
      {" 127.0.0.1 ", {"127.0.0.1", true, false}, "127.0.0.1:7000"},
      {"::ffff:192.0.2.1", {"192.0.2.1", true, false}, "192.0.2.1:7000"},
      {"2001:db8:0::1", {"2001:db8::1", false, true}, "[2001:db8::1]:7000"},
  };
  for (const auto& c : cases) {
    auto got = ParseListenIP(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(ListenInterfaces(*got, 7000), c.interfaces) << c.in;
  }
}

// Nothing is resolved or completed: a host name, a bracketed literal, an address with a port and
// one with three octets are all refused, and the message quotes the input as given.
TEST(ListenAddressTest, RefusesHostNamesAndBrackets) {
  for (std::string in : {"localhost", "[::1]", "127.0.0.1:80", "1.2.3"}) {
    auto got = ParseListenIP(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), "监听 IP 无效: \"" + in + "\"");
  }
}

// The outgoing entry is the bare address without a port; connections we dial then leave from the
// same address we listen on.
TEST(ListenAddressTest, FixedAddressAlsoFixesOutgoingConnections) {
  settings_pack pack;
  ApplyListenAddress(pack, {"127.0.0.5", true, false}, 30000);
  EXPECT_EQ(pack.get_str(settings_pack::listen_interfaces), "127.0.0.5:30000");
  EXPECT_EQ(pack.get_str(settings_pack::outgoing_interfaces), "127.0.0.5");
}

// An empty mode, "preferred" and "allowed" produce identical settings that accept plain and
// encrypted peers. Only "required" forces encryption in both directions, and it also narrows the
// level to RC4, since otherwise an encrypted handshake could be followed by a plain stream.
TEST(EncryptionPolicyTest, ModesMapToLibtorrentPolicies) {
  struct Case {
    std::string mode;
    int policy;
    int level;
    bool prefer_rc4;
  } cases[] = {
      {"", settings_pack::pe_enabled, settings_pack::pe_both, false},
      {"preferred", settings_pack::pe_enabled, settings_pack::pe_both, false},
      {"allowed", settings_pack::pe_enabled, settings_pack::pe_both, false},
      {"required", settings_pack::pe_forced, settings_pack::pe_rc4, true},
  };
  for (const auto& c : cases) {
    settings_pack pack;
    ASSERT_TRUE(ApplyEncryptionPolicy(pack, c.mode)) << c.mode;
    EXPECT_EQ(pack.get_int(settings_pack::out_enc_policy), c.policy) << c.mode;
    EXPECT_EQ(pack.get_int(settings_pack::in_enc_policy), c.policy) << c.mode;
    EXPECT_EQ(pack.get_int(settings_pack::allowed_enc_level), c.level) << c.mode;
    EXPECT_EQ(pack.get_bool(settings_pack::prefer_rc4), c.prefer_rc4) << c.mode;
  }
}

// Unlike the listen address, the mode is not trimmed, so a leading blank alone makes it unknown.
// Refusing it keeps a misspelt "required" from quietly falling back to unencrypted connections.
TEST(EncryptionPolicyTest, UnknownModesAreRefusedCaseSensitively) {
  for (std::string mode : {"Required", "none", " required"}) {
    settings_pack pack;
    auto st = ApplyEncryptionPolicy(pack, mode);
    ASSERT_FALSE(st) << mode;
    EXPECT_EQ(st.error().Message(), "未知 BT 加密模式: \"" + mode + "\"");
  }
}

// Baseline for the tests below, with DHT and port mapping off. The strict proxy test does not use
// it, because there the defaults must be seen to be overridden.
LibtorrentEngineConfig quietConfig() {
  LibtorrentEngineConfig cfg;
  cfg.NoDHT = true;
  cfg.DisablePortForwarding = true;
  return cfg;
}

TEST(DownloadSessionSettingsTest, SwitchesLimitsAndIdentity) {
  LibtorrentEngineConfig cfg = quietConfig();
  cfg.DisableUTP = true;
  cfg.MaxDownloadSpeed = 1 << 20;
  cfg.MaxUploadSpeed = 4096;
  cfg.MaxPeerRequestDataPerConn = 1 << 20;
  cfg.Identity = {"-qB4670-", "qBittorrent/4.6.7"};
  auto pack = DownloadSessionSettings(cfg, 25000);
  ASSERT_TRUE(pack) << pack.error().Message();
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_dht));
  EXPECT_EQ(pack->get_str(settings_pack::dht_bootstrap_nodes), "");
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_lsd));
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_upnp));
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_natpmp));
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_outgoing_utp));
  EXPECT_FALSE(pack->get_bool(settings_pack::enable_incoming_utp));
  EXPECT_TRUE(pack->get_bool(settings_pack::enable_outgoing_tcp));
  // Pieces must still be verified against their hashes after download.
  EXPECT_FALSE(pack->get_bool(settings_pack::disable_hash_checks));
  EXPECT_EQ(pack->get_str(settings_pack::listen_interfaces), "0.0.0.0:25000,[::]:25000");
  EXPECT_EQ(pack->get_int(settings_pack::download_rate_limit), 1 << 20);
  EXPECT_EQ(pack->get_int(settings_pack::upload_rate_limit), 4096);
  // The per-connection byte limit becomes a number of requests: 1 MiB divided by the usual 16 KiB
  // block is 64.
  EXPECT_EQ(pack->get_int(settings_pack::max_allowed_in_request_queue), 64);
  EXPECT_EQ(pack->get_str(settings_pack::peer_fingerprint), "-qB4670-");
  EXPECT_EQ(pack->get_str(settings_pack::handshake_client_version), "qBittorrent/4.6.7");
  EXPECT_TRUE(ListensForPeers(*pack));
}

// A libtorrent connection_speed of 0 means no outgoing connections at all, so zero and negative
// rates are replaced by kUnlimitedDialRate while a positive rate such as 7 passes unchanged.
TEST(DownloadSessionSettingsTest, DialRateZeroStillDials) {
  struct Case {
    int rate;
    int want;
  } cases[] = {{0, kUnlimitedDialRate}, {-3, kUnlimitedDialRate}, {7, 7}};
  for (const auto& c : cases) {
    LibtorrentEngineConfig cfg = quietConfig();
    cfg.PeerDialRate = c.rate;
    auto pack = DownloadSessionSettings(cfg, 0);
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->get_int(settings_pack::connection_speed), c.want) << c.rate;
  }
}

TEST(DownloadSessionSettingsTest, EmptyIdentityKeepsLibtorrentDefaults) {
  auto pack = DownloadSessionSettings(quietConfig(), 0);
  ASSERT_TRUE(pack);
  // has_val asks whether the setting is present at all. An empty string written into the pack
  // would override libtorrent's default, and comparing the text could not tell the two apart.
  EXPECT_FALSE(pack->has_val(settings_pack::peer_fingerprint));
  EXPECT_FALSE(pack->has_val(settings_pack::handshake_client_version));
}

TEST(DownloadSessionSettingsTest, StrictProxyTurnsEveryDirectPathOff) {
  LibtorrentEngineConfig cfg;  // DHT, uTP and port mapping all asked for
  // The brackets around the IPv6 host must be stripped for libtorrent, and a user name selects the
  // SOCKS5 type with a password.
  cfg.Proxy = SOCKS5ProxyConfig{"[::1]", 1080, "user", "secret"};
  auto pack = DownloadSessionSettings(cfg, 0);
  ASSERT_TRUE(pack) << pack.error().Message();
  EXPECT_EQ(pack->get_int(settings_pack::proxy_type), settings_pack::socks5_pw);
  EXPECT_EQ(pack->get_str(settings_pack::proxy_hostname), "::1");
  EXPECT_EQ(pack->get_int(settings_pack::proxy_port), 1080);
  EXPECT_EQ(pack->get_str(settings_pack::proxy_username), "user");
  EXPECT_TRUE(pack->get_bool(settings_pack::proxy_hostnames));
  EXPECT_TRUE(pack->get_bool(settings_pack::proxy_peer_connections));
  EXPECT_TRUE(pack->get_bool(settings_pack::proxy_tracker_connections));
  // Incoming TCP belongs to this list too: with it and uTP off, ListensForPeers below has to be
  // false.
  for (int off : {settings_pack::enable_dht, settings_pack::enable_outgoing_utp, settings_pack::enable_incoming_utp,
                  settings_pack::enable_incoming_tcp, settings_pack::enable_upnp, settings_pack::enable_natpmp,
                  settings_pack::enable_lsd}) {
    EXPECT_FALSE(pack->get_bool(off)) << lt::name_for_setting(off);
  }
  EXPECT_EQ(pack->get_str(settings_pack::dht_bootstrap_nodes), "");
  EXPECT_FALSE(ListensForPeers(*pack));

  // Without credentials the same configuration must select the plain SOCKS5 type.
  cfg.Proxy = SOCKS5ProxyConfig{"127.0.0.1", 1080, "", ""};
  pack = DownloadSessionSettings(cfg, 0);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->get_int(settings_pack::proxy_type), settings_pack::socks5);
}

// Each case spoils one field of an otherwise valid configuration, so the operation reported must
// come from the step that failed. The coded error's own message is the bare cause, for example the
// refused listen address in quotes.
TEST(DownloadSessionSettingsTest, FailuresAreCodedByStep) {
  struct Case {
    std::string name;
    LibtorrentEngineConfig cfg;
    std::string operation;
    std::string cause;
  };
  std::vector<Case> cases(3);
  cases[0] = {"listen ip", quietConfig(), "configure_download_listen_ip", "监听 IP 无效: \"localhost\""};
  cases[0].cfg.ListenIP = "localhost";
  cases[1] = {"encryption", quietConfig(), "configure_download_encryption", "未知 BT 加密模式: \"Required\""};
  cases[1].cfg.EncryptionMode = "Required";
  cases[2] = {"proxy", quietConfig(), "configure_download_proxy", "SOCKS5 代理端口必须在 1 到 65535 之间"};
  cases[2].cfg.Proxy = SOCKS5ProxyConfig{"127.0.0.1", 0, "", ""};
  for (const auto& c : cases) {
    auto pack = DownloadSessionSettings(c.cfg, 0);
    ASSERT_FALSE(pack) << c.name;
    const CodedError* coded = CodedErrorOf(pack.error());
    // A null here means the error carries no code; the test stops because the lines below read
    // through the pointer.
    ASSERT_NE(coded, nullptr) << c.name;
    EXPECT_EQ(coded->code, kErrEngine) << c.name;
    EXPECT_EQ(coded->operation, c.operation) << c.name;
    EXPECT_EQ(coded->Message(), c.cause) << c.name;
  }
}

}  // namespace
}  // namespace qorv::torrent
