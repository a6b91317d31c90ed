/*
 * Checks how BT settings turn into the engine's and inspector's configurations, and which later
 * edits call for a rebuild. The early tests cover the two derived values, client identity and the
 * merged tracker list; the config builder tests then expect those same values inside the full
 * records. The proxy tests start from strictSettings(), and the rest from defaults(). Every case
 * edits its own copy, so no test depends on another's order or leftovers. Most tests are tables
 * whose rows print their name or profile on failure, so a new rule usually needs just a new row.
 */
#include "manager/bt_config.h"

#include <functional>

#include <gtest/gtest.h>

namespace qorv::manager {
namespace {

// Returned by value, so a caller can edit its record without touching the next case's.
config::BTSettings defaults() { return config::DefaultBTSettings(); }

// Profile names match exactly: "UTorrent" with a capital, like an empty name, gives an empty
// identity instead of an error. Custom texts are taken as they stand, so " Mine 1 " keeps both its
// spaces.
TEST(BTClientIdentityTest, ProfileTable) {
  struct Case {
    const char* profile;
    const char* custom_prefix;
    const char* custom_version;
    const char* prefix;
    const char* version;
  };
  const Case cases[] = {
      {"utorrent", "", "", "-UT3600-", "\u00b5Torrent 3.6.0"},
      {"qbittorrent", "", "", "-qB4670-", "qBittorrent/4.6.7"},
      {"qbittorrent_5_2_3", "", "", "-qB5230-", "qBittorrent/5.2.3"},
      {"transmission", "", "", "-TR4060-", "Transmission/4.0.6"},
      {"transmission_4_1_3", "", "", "-TR4130-", "Transmission/4.1.3"},
      {"deluge_2_2_0", "", "", "-DE2200-", "Deluge 2.2.0"},
      {"biglybt_4_1_0_0", "", "", "-BI4100-", "BiglyBT 4.1.0.0"},
      {"custom", "-XX0001-", " Mine 1 ", "-XX0001-", " Mine 1 "},
      // An empty custom prefix keeps libtorrent's own, the version still counts.
      {"custom", "", "Mine/2", "", "Mine/2"},
      // Custom texts count only under "custom".
      {"native", "-XX0001-", "Mine", "", ""},
      {"UTorrent", "", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // A fresh record per row keeps one row's custom prefix or version from leaking into the next.
    config::BTSettings bt = defaults();
    bt.ClientProfile = c.profile;
    bt.CustomBEP20Prefix = c.custom_prefix;
    bt.CustomExtendedClientVersion = c.custom_version;
    const torrent::ClientIdentity id = btClientIdentity(bt);
    EXPECT_EQ(id.BEP20Prefix, c.prefix) << c.profile;
    EXPECT_EQ(id.ExtendedHandshakeClientVersion, c.version) << c.profile;
  }
  // The table compares against a literal in this file's own encoding, so the byte length is pinned
  // separately: 2 bytes for the sign plus 13 for "Torrent 3.6.0" make 15. A one-byte sign would
  // give 14.
  config::BTSettings bt = defaults();
  bt.ClientProfile = "utorrent";
  EXPECT_EQ(btClientIdentity(bt).ExtendedHandshakeClientVersion.size(), 15u);  // U+00B5 is two bytes
}

// Global trackers come first, then the subscribed ones, each trimmed, with blanks and repeats
// dropped. In the first row the padded udp entry trims to one already kept, the empty one goes,
// the subscribed udp is a repeat again, and only b.example is added, so six inputs leave three.
TEST(EffectiveBTGlobalTrackersTest, MergeTrimDedupAndFilter) {
  const std::string udp = "udp://t.example:6969/announce";
  struct Case {
    const char* name;
    std::vector<std::string> global;
    bool subscriptions;
    std::vector<std::string> subscribed;
    std::function<void(config::BTTrackerProtocolSettings&)> protocols;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"repeats collapse at the first place",
       {"https://a.example/announce", udp, "  " + udp + "\t", ""},
       true,
       {udp, "http://b.example/announce"},
       nullptr,
       {"https://a.example/announce", udp, "http://b.example/announce"}},
      {"subscriptions off leave the subscribed list out",
       {udp},
       false,
       {"http://b.example/announce"},
       nullptr,
       {udp}},
      {"udp switch off drops every udp tracker",
       {udp, " " + udp},
       true,
       {udp, "udp6://c.example:1/announce"},
       [](config::BTTrackerProtocolSettings& p) { p.UDP = false; },
       {}},
      {"tcp is the master switch of http and ws",
       {"http://a.example/announce", "wss://w.example/", udp},
       false,
       {},
       [](config::BTTrackerProtocolSettings& p) { p.TCP = false; },
       {udp}},
      {"https switch alone",
       {"http://a.example/announce", "HTTPS://s.example/announce"},
       false,
       {},
       [](config::BTTrackerProtocolSettings& p) { p.HTTPS = false; },
       {"http://a.example/announce"}},
      {"repeats are exact, not case-insensitive",
       {"http://A.example/announce", "http://a.example/announce", "not a url"},
       false,
       {},
       nullptr,
       {"http://A.example/announce", "http://a.example/announce"}},
  };
  for (const Case& c : cases) {
    config::BTSettings bt = defaults();
    bt.GlobalTrackers = c.global;
    bt.TrackerSubscriptionsEnabled = c.subscriptions;
    bt.TrackerSubscriptionTrackers = c.subscribed;
    // A null entry means the default switches. The test is needed because calling an empty
    // std::function throws std::bad_function_call.
    if (c.protocols) c.protocols(bt.TrackerProtocols);
    // Comparing whole vectors checks order as well as content, so a merge that put subscriptions
    // first would fail.
    EXPECT_EQ(effectiveBTGlobalTrackers(bt), c.want) << c.name;
  }
}

// Covers the straight copies, the inverted switches and the derived values in one record, so a
// field added to the builder should get a line in both halves.
TEST(BuildBTDownloadConfigTest, FieldByField) {
  config::BTSettings bt = defaults();
  bt.ListenIP = "127.0.0.5";
  bt.ListenPort = 51413;
  bt.EnableDHT = false;
  bt.EnablePEX = true;
  bt.EnableUTP = false;
  bt.EnablePortForwarding = true;
  bt.GlobalTrackers = {" udp://t.example:1/announce ", "http://h.example/announce"};
  // Leaves one of the two trackers above: the http one is filtered out and the udp one is kept,
  // trimmed. The config must therefore carry the effective list, not the raw setting.
  bt.TrackerProtocols.HTTP = false;
  // Each limit from here on has a different number, so two fields swapped in the builder show up
  // as a mismatch.
  bt.MaxDownloadSpeed = 1000;
  bt.MaxUploadSpeed = 2000;
  bt.MaxUnverifiedBytes = 3000;
  bt.MaxPeerRequestDataPerConn = 4000;
  bt.MaxGlobalTrackersPerTask = 5;
  bt.MaxWebSeedConnectionsPerTask = 6;
  bt.MaxPeerConnectionsPerTask = 7;
  bt.MaxHalfOpenConnectionsPerTask = 8;
  bt.MaxTotalHalfOpenConnections = 9;
  bt.PeerDialRate = 10;
  bt.EncryptionMode = "required";
  bt.ClientProfile = "qbittorrent";

  const torrent::LibtorrentEngineConfig c = buildBTDownloadConfig(bt);
  EXPECT_EQ(c.ListenIP, "127.0.0.5");
  EXPECT_EQ(c.ListenPort, 51413);
  // The settings say what is enabled and the engine config what is disabled, so each value flips:
  // DHT off becomes NoDHT true, PEX on becomes DisablePEX false. The inputs mix on and off to
  // catch a missed inversion.
  EXPECT_TRUE(c.NoDHT);
  EXPECT_FALSE(c.DisablePEX);
  EXPECT_TRUE(c.DisableUTP);
  EXPECT_FALSE(c.DisableTCP);
  EXPECT_FALSE(c.DisablePortForwarding);
  EXPECT_EQ(c.GlobalTrackers, std::vector<std::string>{"udp://t.example:1/announce"});
  // Must be an ASSERT: the next lines dereference the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(c.TrackerProtocols.has_value());
  EXPECT_FALSE(c.TrackerProtocols->HTTP);
  EXPECT_TRUE(c.TrackerProtocols->HTTPS);
  EXPECT_EQ(c.MaxDownloadSpeed, 1000);
  EXPECT_EQ(c.MaxUploadSpeed, 2000);
  EXPECT_EQ(c.MaxUnverifiedBytes, 3000);
  EXPECT_EQ(c.MaxPeerRequestDataPerConn, 4000);
  EXPECT_EQ(c.MaxGlobalTrackersPerTask, 5);
  EXPECT_EQ(c.MaxWebSeedConnectionsPerTask, 6);
  EXPECT_EQ(c.MaxPeerConnectionsPerTask, 7);
  EXPECT_EQ(c.MaxHalfOpenConnectionsPerTask, 8);
  EXPECT_EQ(c.MaxTotalHalfOpenConnections, 9);
  EXPECT_EQ(c.PeerDialRate, 10);
  EXPECT_EQ(c.EncryptionMode, "required");
  EXPECT_EQ(c.Identity, (torrent::ClientIdentity{"-qB4670-", "qBittorrent/4.6.7"}));
  // Left to the engine factory.
  EXPECT_FALSE(c.GlobalTrackerProvider);
  EXPECT_FALSE(c.Proxy.has_value());
  EXPECT_EQ(c.IPBlocklist, nullptr);
  EXPECT_EQ(c.PeerFilter, nullptr);
}

// The inspector's config depends on whether the torrent is public as well as on the settings. A
// private torrent overrides the switches and the tracker list, while the other checked fields come
// out alike in both cases.
TEST(BuildBTInspectorConfigTest, PublicAndPrivate) {
  struct Case {
    const char* name;
    bool is_public;
    // Expected back unchanged as TrackerLimit in every row, even where the tracker list comes out
    // empty: the private row still reports 4.
    int64_t tracker_limit;
    bool want_no_dht, want_no_pex;
    std::vector<std::string> want_trackers;
  };
  const std::vector<std::string> trackers = {"https://a.example/announce"};
  const Case cases[] = {
      {"public follows the switches", true, 4, false, false, trackers},
      {"public without a tracker budget gets no trackers", true, 0, false, false, {}},
      {"private never uses dht, pex or global trackers", false, 4, true, true, {}},
  };
  for (const Case& c : cases) {
    config::BTSettings bt = defaults();
    // Both switches are on in all rows, so a disabled DHT or PEX in the private row can come only
    // from is_public.
    bt.EnableDHT = true;
    bt.EnablePEX = true;
    bt.EnableUTP = false;
    bt.ListenIP = "127.0.0.9";
    bt.ListenPort = 6881;
    bt.GlobalTrackers = {"  https://a.example/announce"};
    bt.MaxGlobalTrackersPerTask = c.tracker_limit;
    bt.EncryptionMode = "allowed";
    bt.ClientProfile = "deluge_2_2_0";
    const torrent::LibtorrentInspectorConfig ic = buildBTInspectorConfig(c.is_public, bt);
    EXPECT_EQ(ic.Public, c.is_public) << c.name;
    EXPECT_EQ(ic.ListenIP, "127.0.0.9") << c.name;
    EXPECT_EQ(ic.NoDHT, c.want_no_dht) << c.name;
    EXPECT_EQ(ic.DisablePEX, c.want_no_pex) << c.name;
    EXPECT_TRUE(ic.DisableUTP) << c.name;
    EXPECT_FALSE(ic.DisableTCP) << c.name;
    EXPECT_EQ(ic.GlobalTrackers, c.want_trackers) << c.name;
    EXPECT_EQ(ic.TrackerLimit, c.tracker_limit) << c.name;
    EXPECT_TRUE(ic.TrackerProtocols.has_value()) << c.name;
    EXPECT_EQ(ic.EncryptionMode, "allowed") << c.name;
    EXPECT_EQ(ic.Identity.BEP20Prefix, "-DE2200-") << c.name;
    EXPECT_EQ(ic.TrackerBatchInterval.count(), 0) << c.name;
    EXPECT_FALSE(ic.Proxy.has_value()) << c.name;
  }
}

// A record with strict proxy mode on and a preset that satisfies it. BT.ProxyPreset finds its
// entry by name, so the two "tunnel" strings must stay equal.
config::AppSettings strictSettings() {
  config::AppSettings s = config::DefaultSettings();
  config::ProxyPreset p;
  p.Name = "tunnel";
  p.Type = config::ProxyType::kSOCKS5;
  // The padding matters: the resolved address must come out trimmed, and a preset edit that only
  // removes these spaces must not count as a change.
  p.Address = "  127.0.0.1  ";
  p.Port = 1080;
  // Unlike the address, user name and password keep their spaces, since those may belong to the
  // credential itself.
  p.Username = " user ";
  p.Password = " secret ";
  s.ProxyPresets = {p};
  s.BT.ProxyPreset = "tunnel";
  s.BT.PreventDirectConnections = true;
  return s;
}

TEST(ResolveBTProxyConfigTest, Resolution) {
  EXPECT_EQ(resolveBTProxyConfig(nullptr).error().Message(), "应用设置不能为空");

  // The preset is still named here, yet with strict mode off no proxy is returned. That is a
  // success holding an empty optional, hence two checks: the outer for an error, the inner for a
  // proxy.
  config::AppSettings off = strictSettings();
  off.BT.PreventDirectConnections = false;
  auto none = resolveBTProxyConfig(&off);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  config::AppSettings on = strictSettings();
  auto proxy = resolveBTProxyConfig(&on);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  ASSERT_TRUE(proxy->has_value());
  EXPECT_EQ((*proxy)->Address, "127.0.0.1");
  EXPECT_EQ((*proxy)->Port, 1080);
  EXPECT_EQ((*proxy)->Username, " user ");
  EXPECT_EQ((*proxy)->Password, " secret ");

  // The validation's own message comes back unchanged.
  config::AppSettings no_preset = strictSettings();
  no_preset.BT.ProxyPreset = "";
  auto refused = resolveBTProxyConfig(&no_preset);
  ASSERT_FALSE(refused.has_value());
  // The expected text comes from the validator itself, so rewording it does not break this test,
  // but wrapping or replacing it in the resolver does.
  const Status validation = config::ValidateBTProxySettings(no_preset.ProxyPresets, no_preset.BT);
  ASSERT_FALSE(validation.has_value());
  EXPECT_EQ(refused.error().Message(), validation.error().Message());
}

// Each row changes one setting and asks both predicates about the same pair. In no row does the
// inspector need a rebuild when the engine does not; speed limits, seeding and the ban lists need
// neither.
TEST(BTReconfigurePredicatesTest, FieldTable) {
  struct Case {
    const char* field;
    // The edit must really change the value for a row expecting true. Increments and negations do
    // so from any start, but an assigned literal works only while it differs from the default.
    std::function<void(config::BTSettings&)> edit;
    bool engine;
    bool inspector;
  };
  const Case cases[] = {
      {"enabled", [](auto& b) { b.Enabled = !b.Enabled; }, true, true},
      {"listen_ip", [](auto& b) { b.ListenIP = "127.0.0.2"; }, true, true},
      {"listen_port", [](auto& b) { b.ListenPort += 1; }, true, false},
      {"max_unverified_bytes", [](auto& b) { b.MaxUnverifiedBytes += 1; }, true, false},
      {"max_peer_request_data_per_conn", [](auto& b) { b.MaxPeerRequestDataPerConn += 1; }, true, false},
      {"max_global_trackers_per_task", [](auto& b) { b.MaxGlobalTrackersPerTask += 1; }, true, true},
      {"max_webseed_connections_per_task", [](auto& b) { b.MaxWebSeedConnectionsPerTask += 1; }, true, false},
      {"max_peer_connections_per_task", [](auto& b) { b.MaxPeerConnectionsPerTask += 1; }, true, false},
      {"max_half_open_connections_per_task", [](auto& b) { b.MaxHalfOpenConnectionsPerTask += 1; }, true, false},
      {"max_total_half_open_connections", [](auto& b) { b.MaxTotalHalfOpenConnections += 1; }, true, false},
      {"peer_dial_rate", [](auto& b) { b.PeerDialRate += 1; }, true, false},
      {"enable_dht", [](auto& b) { b.EnableDHT = !b.EnableDHT; }, true, true},
      {"enable_pex", [](auto& b) { b.EnablePEX = !b.EnablePEX; }, true, true},
      {"enable_port_forwarding", [](auto& b) { b.EnablePortForwarding = !b.EnablePortForwarding; }, true, false},
      {"enable_utp", [](auto& b) { b.EnableUTP = !b.EnableUTP; }, true, true},
      {"encryption_mode", [](auto& b) { b.EncryptionMode = "required"; }, true, true},
      {"client_profile", [](auto& b) { b.ClientProfile = "custom"; }, true, true},
      {"custom_bep20_prefix", [](auto& b) { b.CustomBEP20Prefix = "-ZZ0001-"; }, true, true},
      {"custom_extended_client_version", [](auto& b) { b.CustomExtendedClientVersion = "Z"; }, true, true},
      {"tracker_protocols.wss", [](auto& b) { b.TrackerProtocols.WSS = !b.TrackerProtocols.WSS; }, true, true},
      {"global_trackers reordered",
       [](auto& b) { b.GlobalTrackers = {"udp://b.example:1/a", "udp://a.example:1/a"}; }, true, true},
      {"tracker_subscriptions_enabled", [](auto& b) { b.TrackerSubscriptionsEnabled = !b.TrackerSubscriptionsEnabled; },
       true, true},
      // Counts even while subscriptions are off.
      {"tracker_subscription_trackers", [](auto& b) { b.TrackerSubscriptionTrackers.push_back("udp://s.example:1/a"); },
       true, true},
      {"proxy_preset", [](auto& b) { b.ProxyPreset = "other"; }, true, true},
      {"prevent_direct_connections", [](auto& b) { b.PreventDirectConnections = !b.PreventDirectConnections; }, true,
       true},
      {"max_download_speed", [](auto& b) { b.MaxDownloadSpeed += 1; }, false, false},
      {"max_upload_speed", [](auto& b) { b.MaxUploadSpeed += 1; }, false, false},
      {"max_active_tasks", [](auto& b) { b.MaxActiveTasks += 1; }, false, false},
      {"default_save_path", [](auto& b) { b.DefaultSavePath = "/elsewhere"; }, false, false},
      {"tracker_subscription_urls", [](auto& b) { b.TrackerSubscriptionURLs.clear(); }, false, false},
      {"seed_after_download", [](auto& b) { b.SeedAfterDownload = !b.SeedAfterDownload; }, false, false},
      {"default_seed_ratio", [](auto& b) { b.DefaultSeedRatio += 1; }, false, false},
      {"ip_blocklist_path", [](auto& b) { b.IPBlocklistPath = "/x"; }, false, false},
      {"banned_peer_ips", [](auto& b) { b.BannedPeerIPs.push_back("10.0.0.1"); }, false, false},
      {"banned_client_names", [](auto& b) { b.BannedClientNames.clear(); }, false, false},
  };
  for (const Case& c : cases) {
    config::BTSettings before = defaults();
    // The same two trackers that the "reordered" row swaps, so that row proves order alone counts
    // as a change.
    before.GlobalTrackers = {"udp://a.example:1/a", "udp://b.example:1/a"};
    config::BTSettings after = before;
    c.edit(after);
    EXPECT_EQ(btDownloadClientReconfigureRequired(before, after), c.engine) << c.field;
    EXPECT_EQ(btInspectorReconfigureRequired(before, after), c.inspector) << c.field;
  }
  EXPECT_FALSE(btDownloadClientReconfigureRequired(defaults(), defaults()));
  EXPECT_FALSE(btInspectorReconfigureRequired(defaults(), defaults()));
}

// Only the preset named by the BT settings counts, and only in strict mode. Appending "spare"
// therefore changes nothing, while a new password on "tunnel" does.
TEST(BTStrictProxyChangedTest, PresetEdits) {
  struct Case {
    const char* name;
    std::function<void(config::AppSettings&)> edit;
    bool strict_on;
    bool want;
  };
  const Case cases[] = {
      {"nothing changed", [](auto&) {}, true, false},
      {"password", [](auto& s) { s.ProxyPresets[0].Password = "new"; }, true, true},
      {"password with strict mode off", [](auto& s) { s.ProxyPresets[0].Password = "new"; }, false, false},
      {"user name", [](auto& s) { s.ProxyPresets[0].Username = "u2"; }, true, true},
      {"port", [](auto& s) { s.ProxyPresets[0].Port = 1081; }, true, true},
      {"type", [](auto& s) { s.ProxyPresets[0].Type = config::ProxyType::kHTTP; }, true, true},
      {"address only re-spaced", [](auto& s) { s.ProxyPresets[0].Address = "127.0.0.1"; }, true, false},
      {"address", [](auto& s) { s.ProxyPresets[0].Address = "127.0.0.2"; }, true, true},
      {"preset removed", [](auto& s) { s.ProxyPresets.clear(); }, true, true},
      {"another preset edited",
       [](auto& s) {
         config::ProxyPreset spare;
         spare.Name = "spare";
         s.ProxyPresets.push_back(spare);
       },
       true, false},
  };
  for (const Case& c : cases) {
    config::AppSettings before = strictSettings();
    // Set before the copy, so both records share the mode. Switching the mode itself is covered by
    // the prevent_direct_connections row of FieldTable.
    before.BT.PreventDirectConnections = c.strict_on;
    config::AppSettings after = before;
    c.edit(after);
    EXPECT_EQ(btStrictProxyConfigurationChanged(&before, &after), c.want) << c.name;
  }
  config::AppSettings s = strictSettings();
  // A record missing on one side counts as a change; missing on both sides does not.
  EXPECT_TRUE(btStrictProxyConfigurationChanged(nullptr, &s));
  EXPECT_TRUE(btStrictProxyConfigurationChanged(&s, nullptr));
  EXPECT_FALSE(btStrictProxyConfigurationChanged(nullptr, nullptr));
  // Named in neither record.
  config::AppSettings a = strictSettings(), b = strictSettings();
  // Strict mode is on and both records still name "tunnel", but the lookup fails equally on both
  // sides, so nothing differs. Removing it from one side only, as in the "preset removed" row, is
  // a change.
  a.ProxyPresets.clear();
  b.ProxyPresets.clear();
  EXPECT_FALSE(btStrictProxyConfigurationChanged(&a, &b));
}

}  // namespace
}  // namespace qorv::manager
