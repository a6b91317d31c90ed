#include "config/bt_settings.h"

namespace qorv::config {

namespace {

// Public plain-text tracker lists, one tracker URL a line. The first two are
// the pair that the schema 3 upgrade looks for before adding the others; do
// not reorder.
constexpr const char* kDefaultTrackerSubscriptionURLs[] = {
    "https://raw.githubusercontent.com/ngosang/trackerslist/master/trackers_best.txt",
    "https://raw.githubusercontent.com/ngosang/trackerslist/master/trackers_best_ip.txt",
    "https://raw.githubusercontent.com/XIU2/TrackersListCollection/master/all.txt",
    "https://newtrackon.com/api/stable",
};

// Client-name keywords of leeching, offline-download and traffic-generating
// clients that are banned out of the box.
constexpr const char* kDefaultBannedClientNames[] = {
    "Xunlei",
    "hp/torrent",
    "dt/torrent",
    "xm/torrent",
    "taipei-torrent",
    "Rain 0.0.0",
    "xfplay",
    "StellarPlayer",
    "FlashGet",
    "Tudou",
    "TorrentStorm",
    "QQDownload",
    "qBittorrent/3.3.15",
    "github.com/thank243/trafficConsume",
    "go.torrent dev",
    "offline-download",
    "\xDE\xAD__",  // U+07AD then "__": the raw bytes DE AD seen in fake peers
};

constexpr int64_t kDefaultMaxActiveTasks = 5;
constexpr int64_t kDefaultMaxUnverifiedBytes = 64LL << 20;
constexpr int64_t kDefaultMaxPeerRequestDataPerConn = 1LL << 20;

Json stringsToJson(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

BTTrackerProtocolSettings DefaultBTTrackerProtocolSettings() {
  return BTTrackerProtocolSettings{
      .TCP = true, .UDP = true, .HTTP = true, .HTTPS = true, .WS = true, .WSS = true};
}

std::vector<std::string> DefaultBTTrackerSubscriptionURLs() {
  return {std::begin(kDefaultTrackerSubscriptionURLs), std::end(kDefaultTrackerSubscriptionURLs)};
}

std::vector<std::string> DefaultBTBannedClientNames() {
  return {std::begin(kDefaultBannedClientNames), std::end(kDefaultBannedClientNames)};
}

BTSettings DefaultBTSettings() {
  BTSettings s;
  s.SchemaVersion = kBTSettingsSchemaVersion;
  s.Enabled = true;
  s.ListenPort = 0;
  s.MaxActiveTasks = kDefaultMaxActiveTasks;
  s.MaxUnverifiedBytes = kDefaultMaxUnverifiedBytes;
  s.MaxPeerRequestDataPerConn = kDefaultMaxPeerRequestDataPerConn;
  s.MaxGlobalTrackersPerTask = 24;
  s.MaxWebSeedConnectionsPerTask = 1;
  s.MaxPeerConnectionsPerTask = 50;
  s.MaxHalfOpenConnectionsPerTask = 25;
  s.MaxTotalHalfOpenConnections = 100;
  s.PeerDialRate = 10;
  s.EnableDHT = true;
  s.EnablePEX = true;
  s.EnablePortForwarding = false;
  s.EnableUTP = true;
  s.EncryptionMode = "preferred";
  s.ClientProfile = "native";
  s.TrackerProtocols = DefaultBTTrackerProtocolSettings();
  s.TrackerSubscriptionsEnabled = true;
  s.TrackerSubscriptionURLs = DefaultBTTrackerSubscriptionURLs();
  s.DefaultSeedRatio = 1.0;
  s.DefaultSeedTimeSeconds = 0;
  s.BannedClientNames = DefaultBTBannedClientNames();
  return s;
}

Json ToJson(const BTTrackerProtocolSettings& p) {
  Json j = Json::object();
  j["tcp"] = p.TCP;
  j["udp"] = p.UDP;
  j["http"] = p.HTTP;
  j["https"] = p.HTTPS;
  j["ws"] = p.WS;
  j["wss"] = p.WSS;
  return j;
}

Json ToJson(const BTSettings& s) {
  Json j = Json::object();
  j["schema_version"] = s.SchemaVersion;
  j["enabled"] = s.Enabled;
  j["default_save_path"] = s.DefaultSavePath;
  j["listen_ip"] = s.ListenIP;
  j["listen_port"] = s.ListenPort;
  j["max_active_tasks"] = s.MaxActiveTasks;
  j["max_download_speed"] = s.MaxDownloadSpeed;
  j["max_upload_speed"] = s.MaxUploadSpeed;
  j["max_unverified_bytes"] = s.MaxUnverifiedBytes;
  j["max_peer_request_data_per_conn"] = s.MaxPeerRequestDataPerConn;
  j["max_global_trackers_per_task"] = s.MaxGlobalTrackersPerTask;
  j["max_webseed_connections_per_task"] = s.MaxWebSeedConnectionsPerTask;
  j["max_peer_connections_per_task"] = s.MaxPeerConnectionsPerTask;
  j["max_half_open_connections_per_task"] = s.MaxHalfOpenConnectionsPerTask;
  j["max_total_half_open_connections"] = s.MaxTotalHalfOpenConnections;
  j["peer_dial_rate"] = s.PeerDialRate;
  j["enable_dht"] = s.EnableDHT;
  j["enable_pex"] = s.EnablePEX;
  j["enable_port_forwarding"] = s.EnablePortForwarding;
  j["enable_utp"] = s.EnableUTP;
  j["encryption_mode"] = s.EncryptionMode;
  j["client_profile"] = s.ClientProfile;
  j["custom_bep20_prefix"] = s.CustomBEP20Prefix;
  j["custom_extended_client_version"] = s.CustomExtendedClientVersion;
  j["global_trackers"] = stringsToJson(s.GlobalTrackers);
  j["tracker_protocols"] = ToJson(s.TrackerProtocols);
  j["tracker_subscriptions_enabled"] = s.TrackerSubscriptionsEnabled;
  j["tracker_subscription_urls"] = stringsToJson(s.TrackerSubscriptionURLs);
  j["tracker_subscription_trackers"] = stringsToJson(s.TrackerSubscriptionTrackers);
  j["tracker_subscriptions_migrated"] = s.TrackerSubscriptionsMigrated;
  j["seed_after_download"] = s.SeedAfterDownload;
  j["default_seed_ratio"] = s.DefaultSeedRatio;
  j["default_seed_time_seconds"] = s.DefaultSeedTimeSeconds;
  j["proxy_preset"] = s.ProxyPreset;
  j["prevent_direct_connections"] = s.PreventDirectConnections;
  j["ip_blocklist_path"] = s.IPBlocklistPath;
  j["banned_peer_ids"] = stringsToJson(s.BannedPeerIDs);
  j["banned_client_names"] = stringsToJson(s.BannedClientNames);
  j["banned_peer_ips"] = stringsToJson(s.BannedPeerIPs);
  return j;
}

void DecodeValue(const Json& j, BTTrackerProtocolSettings& p, DecodeErrors& errs,
                 std::string_view key) {
  if (!ExpectObject(j, errs, key, "BTTrackerProtocolSettings")) return;
  ReadField(j, "tcp", p.TCP, errs);
  ReadField(j, "udp", p.UDP, errs);
  ReadField(j, "http", p.HTTP, errs);
  ReadField(j, "https", p.HTTPS, errs);
  ReadField(j, "ws", p.WS, errs);
  ReadField(j, "wss", p.WSS, errs);
}

void DecodeValue(const Json& j, BTSettings& s, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "BTSettings")) return;
  ReadField(j, "schema_version", s.SchemaVersion, errs);
  ReadField(j, "enabled", s.Enabled, errs);
  ReadField(j, "default_save_path", s.DefaultSavePath, errs);
  ReadField(j, "listen_ip", s.ListenIP, errs);
  ReadField(j, "listen_port", s.ListenPort, errs);
  ReadField(j, "max_active_tasks", s.MaxActiveTasks, errs);
  ReadField(j, "max_download_speed", s.MaxDownloadSpeed, errs);
  ReadField(j, "max_upload_speed", s.MaxUploadSpeed, errs);
  ReadField(j, "max_unverified_bytes", s.MaxUnverifiedBytes, errs);
  ReadField(j, "max_peer_request_data_per_conn", s.MaxPeerRequestDataPerConn, errs);
  ReadField(j, "max_global_trackers_per_task", s.MaxGlobalTrackersPerTask, errs);
  ReadField(j, "max_webseed_connections_per_task", s.MaxWebSeedConnectionsPerTask, errs);
  ReadField(j, "max_peer_connections_per_task", s.MaxPeerConnectionsPerTask, errs);
  ReadField(j, "max_half_open_connections_per_task", s.MaxHalfOpenConnectionsPerTask, errs);
  ReadField(j, "max_total_half_open_connections", s.MaxTotalHalfOpenConnections, errs);
  ReadField(j, "peer_dial_rate", s.PeerDialRate, errs);
  ReadField(j, "enable_dht", s.EnableDHT, errs);
  ReadField(j, "enable_pex", s.EnablePEX, errs);
  ReadField(j, "enable_port_forwarding", s.EnablePortForwarding, errs);
  ReadField(j, "enable_utp", s.EnableUTP, errs);
  ReadField(j, "encryption_mode", s.EncryptionMode, errs);
  ReadField(j, "client_profile", s.ClientProfile, errs);
  ReadField(j, "custom_bep20_prefix", s.CustomBEP20Prefix, errs);
  ReadField(j, "custom_extended_client_version", s.CustomExtendedClientVersion, errs);
  ReadField(j, "global_trackers", s.GlobalTrackers, errs);
  ReadField(j, "tracker_protocols", s.TrackerProtocols, errs);
  ReadField(j, "tracker_subscriptions_enabled", s.TrackerSubscriptionsEnabled, errs);
  ReadField(j, "tracker_subscription_urls", s.TrackerSubscriptionURLs, errs);
  ReadField(j, "tracker_subscription_trackers", s.TrackerSubscriptionTrackers, errs);
  ReadField(j, "tracker_subscriptions_migrated", s.TrackerSubscriptionsMigrated, errs);
  ReadField(j, "seed_after_download", s.SeedAfterDownload, errs);
  ReadField(j, "default_seed_ratio", s.DefaultSeedRatio, errs);
  ReadField(j, "default_seed_time_seconds", s.DefaultSeedTimeSeconds, errs);
  ReadField(j, "proxy_preset", s.ProxyPreset, errs);
  ReadField(j, "prevent_direct_connections", s.PreventDirectConnections, errs);
  ReadField(j, "ip_blocklist_path", s.IPBlocklistPath, errs);
  ReadField(j, "banned_peer_ids", s.BannedPeerIDs, errs);
  ReadField(j, "banned_client_names", s.BannedClientNames, errs);
  ReadField(j, "banned_peer_ips", s.BannedPeerIPs, errs);
}

Result<BTSettings> DecodeBTSettingsWithDefaults(const Json& raw) {
  BTSettings s = DefaultBTSettings();
  if (!raw.is_discarded() && !raw.is_null()) {
    DecodeErrors errs;
    DecodeValue(raw, s, errs, "bt_settings");
    if (!errs.Ok()) return Fail(Wrapf("解析 BT 设置失败: {}", errs.First()));
  }
  NormalizeBTSettings(&s);
  if (auto st = ValidateBTSettings(s); !st) return Fail(st.error());
  return s;
}

Result<BTSettings> DecodeBTSettingsTextWithDefaults(std::string_view raw_text) {
  if (raw_text.empty() || raw_text == "null") return DecodeBTSettingsWithDefaults(Json());
  auto parsed = ParseJson(raw_text);
  if (!parsed) return Fail(Wrapf("解析 BT 设置失败: {}", parsed.error()));
  return DecodeBTSettingsWithDefaults(*parsed);
}

}  // namespace qorv::config
