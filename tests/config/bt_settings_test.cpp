#include "config/bt_settings.h"

#include <gtest/gtest.h>

namespace qorv::config {
namespace {

using Strings = std::vector<std::string>;

TEST(BTSettingsDefaults, HoldTheDocumentedValuesAndPassValidation) {
  BTSettings d = DefaultBTSettings();
  EXPECT_EQ(d.SchemaVersion, 8);
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.MaxActiveTasks, 5);
  EXPECT_EQ(d.MaxUnverifiedBytes, 67108864);
  EXPECT_EQ(d.MaxPeerRequestDataPerConn, 1048576);
  EXPECT_EQ(d.MaxGlobalTrackersPerTask, 24);
  EXPECT_EQ(d.MaxWebSeedConnectionsPerTask, 1);
  EXPECT_EQ(d.MaxPeerConnectionsPerTask, 50);
  EXPECT_EQ(d.MaxHalfOpenConnectionsPerTask, 25);
  EXPECT_EQ(d.MaxTotalHalfOpenConnections, 100);
  EXPECT_EQ(d.PeerDialRate, 10);
  EXPECT_EQ(d.EncryptionMode, "preferred");
  EXPECT_EQ(d.ClientProfile, "native");
  EXPECT_EQ(d.DefaultSeedRatio, 1.0);
  EXPECT_EQ(d.TrackerProtocols, DefaultBTTrackerProtocolSettings());
  ASSERT_EQ(d.TrackerSubscriptionURLs.size(), 4u);
  for (const auto& u : d.TrackerSubscriptionURLs) EXPECT_TRUE(u.starts_with("https://")) << u;
  // The 17 keywords in their fixed order.
  EXPECT_EQ(d.BannedClientNames,
            (std::vector<std::string>{"Xunlei", "hp/torrent", "dt/torrent", "xm/torrent", "taipei-torrent",
                                      "Rain 0.0.0", "xfplay", "StellarPlayer", "FlashGet", "Tudou",
                                      "TorrentStorm", "QQDownload", "qBittorrent/3.3.15",
                                      "github.com/thank243/trafficConsume", "go.torrent dev", "offline-download",
                                      "\xDE\xAD__"}));
  EXPECT_TRUE(ValidateBTSettings(d).has_value());
  EXPECT_TRUE(ValidateBTProxySettings({}, d).has_value());

  // Lists are fresh on every call.
  d.BannedClientNames.clear();
  EXPECT_EQ(DefaultBTSettings().BannedClientNames.size(), 17u);
}

TEST(BTSettingsJson, WritesEveryKeyInOrderAndReadsBack) {
  BTSettings s = DefaultBTSettings();
  s.GlobalTrackers = {"udp://t.example:80/announce"};
  s.TrackerProtocols.WS = false;
  s.DefaultSeedRatio = 2.5;
  Json j = ToJson(s);
  ASSERT_EQ(j.size(), 39u);
  EXPECT_EQ(j.begin().key(), "schema_version");
  EXPECT_EQ((--j.end()).key(), "banned_peer_ips");
  EXPECT_TRUE(j["banned_peer_ips"].is_array());
  EXPECT_EQ(j["tracker_protocols"].dump(),
            R"({"tcp":true,"udp":true,"http":true,"https":true,"ws":false,"wss":true})");

  BTSettings back;
  DecodeErrors errs;
  DecodeValue(j, back, errs, "bt_settings");
  EXPECT_TRUE(errs.Ok());
  EXPECT_EQ(back, s);
}

TEST(BTSettingsDecode, EmptyNullAndEmptyObjectGiveDefaults) {
  for (const char* text : {"", "null", "{}"}) {
    auto got = DecodeBTSettingsTextWithDefaults(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, DefaultBTSettings()) << text;
  }
  auto from_null = DecodeBTSettingsWithDefaults(Json());
  ASSERT_TRUE(from_null.has_value());
  EXPECT_EQ(*from_null, DefaultBTSettings());
}

TEST(BTSettingsDecode, Failures) {
  struct Case {
    const char* text;
    const char* want;  // whole message, or prefix when ending in '*'
  };
  const Case cases[] = {
      {R"({"listen_port": "x"})",
       "解析 BT 设置失败: json: cannot unmarshal string into field listen_port of type integer"},
      {R"([1])", "解析 BT 设置失败: json: cannot unmarshal array into field bt_settings of type BTSettings"},
      {R"({bad)", "解析 BT 设置失败: *"},
      {R"({"listen_port": 70000})", "BT 监听端口必须在 0 到 65535 之间"},
      {R"({"schema_version": 9})", "不支持的 BT 设置版本: 9"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBTSettingsTextWithDefaults(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    std::string want = c.want;
    if (want.ends_with('*')) {
      EXPECT_TRUE(got.error().Message().starts_with(want.substr(0, want.size() - 1)))
          << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), want) << c.text;
    }
  }
}

TEST(BTSettingsDecode, DecodeFailureKeepsTheDecoderErrorAsCause) {
  auto got = DecodeBTSettingsTextWithDefaults(R"({"enabled": 1})");
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(got.error().Causes().size(), 1u);
}

// Each row is a stored bt_settings value; the expected record is the
// defaults with the row's changes.
struct MigrationCase {
  const char* name;
  std::string json;
  void (*expect)(BTSettings&);
};

std::string urls(std::initializer_list<int> indexes) {
  const auto d = DefaultBTTrackerSubscriptionURLs();
  Json a = Json::array();
  for (int i : indexes) a.push_back(d[i]);
  return a.dump();
}

Strings urlList(std::initializer_list<int> indexes) {
  const auto d = DefaultBTTrackerSubscriptionURLs();
  Strings out;
  for (int i : indexes) out.push_back(d[i]);
  return out;
}

TEST(BTSettingsMigration, UpgradesEveryOlderSchema) {
  const MigrationCase cases[] = {
      {"schema0_replaced_whole",
       R"({"schema_version":0,"listen_port":1234,"enabled":false,"banned_client_names":["X"],"encryption_mode":"bogus"})",
       [](BTSettings&) {}},
      {"schema3_alone", R"({"schema_version":3})", [](BTSettings&) {}},
      {"schema1_empty_keywords", R"({"schema_version":1,"banned_client_names":[]})", [](BTSettings&) {}},
      {"schema1_blank_keywords", R"({"schema_version":1,"banned_client_names":["  ",""]})",
       [](BTSettings&) {}},
      {"schema1_one_keyword", R"({"schema_version":1,"banned_client_names":[" Foo "]})",
       [](BTSettings& s) { s.BannedClientNames = {"Foo"}; }},
      {"schema1_runs_every_step",
       R"({"schema_version":1,"banned_client_names":null,"max_unverified_bytes":1,
           "max_peer_request_data_per_conn":1,"max_global_trackers_per_task":0,
           "max_peer_connections_per_task":7,"peer_dial_rate":1,
           "tracker_protocols":{"tcp":false,"udp":false,"http":false,"https":false,"ws":false,"wss":false},
           "max_webseed_connections_per_task":8,"tracker_subscription_urls":)" +
           urls({0, 1}) + "}",
       [](BTSettings&) {}},
      {"schema2_resets_windows",
       R"({"schema_version":2,"max_unverified_bytes":5,"max_peer_request_data_per_conn":99999})",
       [](BTSettings&) {}},
      {"schema3_first_two_get_all_four",
       R"({"schema_version":3,"tracker_subscription_urls":)" + urls({0, 1}) + "}",
       [](BTSettings&) {}},
      {"schema3_second_first_fourth_get_third",
       R"({"schema_version":3,"tracker_subscription_urls":)" + urls({1, 0, 3}) + "}",
       [](BTSettings& s) { s.TrackerSubscriptionURLs = urlList({1, 0, 3, 2}); }},
      {"schema3_first_only_unchanged",
       R"({"schema_version":3,"tracker_subscription_urls":)" + urls({0}) + "}",
       [](BTSettings& s) { s.TrackerSubscriptionURLs = urlList({0}); }},
      {"schema4_protocols_all_on",
       R"({"schema_version":4,"max_peer_connections_per_task":150,
           "tracker_protocols":{"tcp":false,"udp":false,"http":false,"https":false,"ws":false,"wss":false}})",
       [](BTSettings&) {}},
      {"schema5_protocols_all_on",
       R"({"schema_version":5,"tracker_protocols":{"tcp":false,"udp":true,"http":false,"https":false,"ws":false,"wss":false}})",
       [](BTSettings&) {}},
      {"schema6_old_defaults_replaced",
       R"({"schema_version":6,"max_peer_connections_per_task":32,"max_half_open_connections_per_task":8,
           "max_total_half_open_connections":32,"peer_dial_rate":5})",
       [](BTSettings&) {}},
      {"schema6_user_values_kept",
       R"({"schema_version":6,"max_peer_connections_per_task":40,"max_half_open_connections_per_task":8,
           "max_total_half_open_connections":32,"peer_dial_rate":5})",
       [](BTSettings& s) {
         s.MaxPeerConnectionsPerTask = 40;
         s.MaxHalfOpenConnectionsPerTask = 8;
         s.MaxTotalHalfOpenConnections = 32;
         s.PeerDialRate = 5;
       }},
      {"schema6_protocols_kept",
       R"({"schema_version":6,"tracker_protocols":{"tcp":true,"udp":false,"http":true,"https":true,"ws":true,"wss":true}})",
       [](BTSettings& s) { s.TrackerProtocols.UDP = false; }},
      {"schema7_webseed_reset", R"({"schema_version":7,"max_webseed_connections_per_task":6})",
       [](BTSettings&) {}},
      {"schema8_untouched_limits",
       R"({"max_webseed_connections_per_task":6,"max_unverified_bytes":0})",
       [](BTSettings& s) {
         s.MaxWebSeedConnectionsPerTask = 6;
         s.MaxUnverifiedBytes = 0;
       }},
      {"cleans_strings",
       R"({"encryption_mode":"   ","client_profile":" QBITTORRENT ","listen_ip":" ::1 ",
           "proxy_preset":"  p ","default_save_path":" /d ","banned_peer_ids":[" -XL", "-XL", ""],
           "banned_peer_ips":["::FFFF:1.2.3.4","1.2.3.4","2001:DB8::1"],
           "global_trackers":["udp://a:1"," udp://a:1 "]})",
       [](BTSettings& s) {
         s.ClientProfile = "qbittorrent";
         s.ListenIP = "::1";
         s.ProxyPreset = "p";
         s.DefaultSavePath = "/d";
         s.BannedPeerIDs = {"-XL"};
         s.BannedPeerIPs = {"1.2.3.4", "2001:db8::1"};
         s.GlobalTrackers = {"udp://a:1"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBTSettingsTextWithDefaults(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    BTSettings want = DefaultBTSettings();
    c.expect(want);
    EXPECT_EQ(ToJson(*got).dump(), ToJson(want).dump());
  }
}

TEST(BTSettingsMigration, NormalizeLeavesNullAndNewerSchemasAlone) {
  NormalizeBTSettings(nullptr);

  for (int64_t version : {9, -1}) {
    BTSettings s = DefaultBTSettings();
    s.SchemaVersion = version;
    s.MaxWebSeedConnectionsPerTask = 6;
    s.EncryptionMode = " REQUIRED ";
    NormalizeBTSettings(&s);
    EXPECT_EQ(s.SchemaVersion, version);
    EXPECT_EQ(s.MaxWebSeedConnectionsPerTask, 6);
    EXPECT_EQ(s.EncryptionMode, "required");
    EXPECT_EQ(ValidateBTSettings(s).error().Message(),
              fmt::format("不支持的 BT 设置版本: {}", version));
  }
}

TEST(BTSettingsMigration, NormalizeIsIdempotent) {
  BTSettings s = DefaultBTSettings();
  s.SchemaVersion = 1;
  s.BannedClientNames = {"A", "a", " b "};
  NormalizeBTSettings(&s);
  BTSettings again = s;
  NormalizeBTSettings(&again);
  EXPECT_EQ(again, s);
  EXPECT_EQ(s.BannedClientNames, (Strings{"A", "b"}));
}

}  // namespace
}  // namespace qorv::config
