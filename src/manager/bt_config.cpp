// Builders and predicates from the BitTorrent settings.

#include "manager/bt_config.h"

#include <set>
#include <utility>

#include "base/quote.h"

namespace qorv::manager {

namespace {

// The views point at string literals, so rows own nothing and btClientIdentity copies the texts
// out.
struct IdentityRow {
  std::string_view profile;
  std::string_view bep20_prefix;
  std::string_view client_version;
};

// The client profiles we can present ourselves as. The texts are what
// those clients send; trackers and peers that allow-list clients match
// them exactly.
constexpr IdentityRow kIdentityRows[] = {
    {"utorrent", "-UT3600-", "\u00b5Torrent 3.6.0"},
    {"qbittorrent", "-qB4670-", "qBittorrent/4.6.7"},
    {"qbittorrent_5_2_3", "-qB5230-", "qBittorrent/5.2.3"},
    {"transmission", "-TR4060-", "Transmission/4.0.6"},
    {"transmission_4_1_3", "-TR4130-", "Transmission/4.1.3"},
    {"deluge_2_2_0", "-DE2200-", "Deluge 2.2.0"},
    {"biglybt_4_1_0_0", "-BI4100-", "BiglyBT 4.1.0.0"},
};

// Returns null when no preset carries the configured name. resolveBTProxyConfig turns that into an
// error, and btStrictProxyConfigurationChanged compares it as a state of its own.
const config::ProxyPreset* strictPreset(const config::AppSettings& s) {
  return config::FindProxyPresetByName(s.ProxyPresets, s.BT.ProxyPreset);
}

// The fields both predicates compare; `engine` adds those only the engine
// uses (listen port, connection limits, port forwarding).
bool btFieldsDiffer(const config::BTSettings& a, const config::BTSettings& b, bool engine) {
  // A setting that feeds both the engine and the inspector record belongs in this group. Tracker
  // lists are compared as stored, so reordering them or adding a blank entry counts as a change
  // even if the effective list stays equal. The two speed limits are in neither group, so changing
  // only them makes both predicates return false.
  const bool shared =
      a.Enabled != b.Enabled || a.ListenIP != b.ListenIP || a.EnableDHT != b.EnableDHT ||
      a.EnablePEX != b.EnablePEX || a.EnableUTP != b.EnableUTP ||
      a.MaxGlobalTrackersPerTask != b.MaxGlobalTrackersPerTask || a.EncryptionMode != b.EncryptionMode ||
      a.ClientProfile != b.ClientProfile || a.CustomBEP20Prefix != b.CustomBEP20Prefix ||
      a.CustomExtendedClientVersion != b.CustomExtendedClientVersion || a.TrackerProtocols != b.TrackerProtocols ||
      a.GlobalTrackers != b.GlobalTrackers || a.TrackerSubscriptionsEnabled != b.TrackerSubscriptionsEnabled ||
      a.TrackerSubscriptionTrackers != b.TrackerSubscriptionTrackers || a.ProxyPreset != b.ProxyPreset ||
      a.PreventDirectConnections != b.PreventDirectConnections;
  // A shared difference settles the answer for both callers. If only ListenPort changes, shared is
  // false: the inspector predicate returns false here, while the engine predicate goes on and
  // returns true.
  if (shared || !engine) return shared;
  return a.ListenPort != b.ListenPort || a.MaxUnverifiedBytes != b.MaxUnverifiedBytes ||
         a.MaxPeerRequestDataPerConn != b.MaxPeerRequestDataPerConn ||
         a.MaxWebSeedConnectionsPerTask != b.MaxWebSeedConnectionsPerTask ||
         a.MaxPeerConnectionsPerTask != b.MaxPeerConnectionsPerTask ||
         a.MaxHalfOpenConnectionsPerTask != b.MaxHalfOpenConnectionsPerTask ||
         a.MaxTotalHalfOpenConnections != b.MaxTotalHalfOpenConnections || a.PeerDialRate != b.PeerDialRate ||
         a.EnablePortForwarding != b.EnablePortForwarding;
}

}  // namespace

// The custom profile is tested before the table, and its texts are passed on without any check
// here. Table names match exactly, including case: "transmission" gives "-TR4060-" with
// "Transmission/4.0.6", while "Transmission" matches no row and gives empty fields.
torrent::ClientIdentity btClientIdentity(const config::BTSettings& bt) {
  if (bt.ClientProfile == kBTClientProfileCustom) {
    return {bt.CustomBEP20Prefix, bt.CustomExtendedClientVersion};
  }
  for (const IdentityRow& row : kIdentityRows) {
    if (row.profile == bt.ClientProfile) return {std::string(row.bep20_prefix), std::string(row.client_version)};
  }
  return {};
}

torrent::TrackerProtocolPolicy btTrackerProtocolPolicy(const config::BTSettings& bt) {
  const config::BTTrackerProtocolSettings& p = bt.TrackerProtocols;
  return {.TCP = p.TCP, .UDP = p.UDP, .HTTP = p.HTTP, .HTTPS = p.HTTPS, .WS = p.WS, .WSS = p.WSS};
}

// With global trackers " A ", "" and "A" and subscription trackers "B" and "A", the merged list is
// A, B; the protocol filter then runs on that list. MaxGlobalTrackersPerTask is not applied here,
// so the result may be longer than the limit.
std::vector<std::string> effectiveBTGlobalTrackers(const config::BTSettings& bt) {
  std::vector<std::string> merged;
  // The transparent comparator lets contains take a string_view, so a repeat is detected without
  // building a string.
  std::set<std::string, std::less<>> seen;
  // Both calls share seen and merged, which is what drops a subscription tracker already listed
  // among the global ones. URLs are compared as text, so two spellings that differ only in case
  // both stay.
  auto add = [&](const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
      std::string_view url = TrimSpace(entry);
      if (url.empty() || seen.contains(url)) continue;
      seen.emplace(url);
      merged.emplace_back(url);
    }
  };
  add(bt.GlobalTrackers);
  if (bt.TrackerSubscriptionsEnabled) add(bt.TrackerSubscriptionTrackers);
  const torrent::TrackerProtocolPolicy policy = btTrackerProtocolPolicy(bt);
  return torrent::FilterTrackerURLsByProtocol(merged, &policy);
}

// The settings mostly say "enable" where the record says "disable", so those switches are negated.
// The tracker list goes in whole, with its per-task limit as a separate field.
torrent::LibtorrentEngineConfig buildBTDownloadConfig(const config::BTSettings& bt) {
  torrent::LibtorrentEngineConfig c;
  c.ListenIP = bt.ListenIP;
  c.ListenPort = static_cast<int>(bt.ListenPort);
  c.NoDHT = !bt.EnableDHT;
  c.DisablePEX = !bt.EnablePEX;
  c.DisableUTP = !bt.EnableUTP;
  // There is no setting for TCP peers; it stays on even when uTP is switched off.
  c.DisableTCP = false;
  c.DisablePortForwarding = !bt.EnablePortForwarding;
  c.GlobalTrackers = effectiveBTGlobalTrackers(bt);
  c.TrackerProtocols = btTrackerProtocolPolicy(bt);
  c.MaxDownloadSpeed = bt.MaxDownloadSpeed;
  c.MaxUploadSpeed = bt.MaxUploadSpeed;
  c.MaxUnverifiedBytes = bt.MaxUnverifiedBytes;
  c.MaxPeerRequestDataPerConn = bt.MaxPeerRequestDataPerConn;
  c.MaxGlobalTrackersPerTask = static_cast<int>(bt.MaxGlobalTrackersPerTask);
  c.MaxWebSeedConnectionsPerTask = static_cast<int>(bt.MaxWebSeedConnectionsPerTask);
  c.MaxPeerConnectionsPerTask = static_cast<int>(bt.MaxPeerConnectionsPerTask);
  c.MaxHalfOpenConnectionsPerTask = static_cast<int>(bt.MaxHalfOpenConnectionsPerTask);
  c.MaxTotalHalfOpenConnections = static_cast<int>(bt.MaxTotalHalfOpenConnections);
  c.PeerDialRate = static_cast<int>(bt.PeerDialRate);
  c.EncryptionMode = bt.EncryptionMode;
  c.Identity = btClientIdentity(bt);
  return c;
}

torrent::LibtorrentInspectorConfig buildBTInspectorConfig(bool is_public, const config::BTSettings& bt) {
  torrent::LibtorrentInspectorConfig c;
  c.Public = is_public;
  c.ListenIP = bt.ListenIP;
  // A private inspection forces this and DisablePEX to true whatever the settings say, whereas uTP
  // follows the settings in both cases.
  c.NoDHT = is_public ? !bt.EnableDHT : true;
  c.DisablePEX = is_public ? !bt.EnablePEX : true;
  c.DisableUTP = !bt.EnableUTP;
  // With a limit of 0 the list stays empty even for a public inspection;
  // validateBTMagnetDiscoveryForSettings applies the same condition and must stay in step with it.
  if (is_public && bt.MaxGlobalTrackersPerTask > 0) c.GlobalTrackers = effectiveBTGlobalTrackers(bt);
  c.TrackerLimit = static_cast<int>(bt.MaxGlobalTrackersPerTask);
  c.TrackerProtocols = btTrackerProtocolPolicy(bt);
  c.EncryptionMode = bt.EncryptionMode;
  c.Identity = btClientIdentity(bt);
  return c;
}

Result<std::optional<torrent::SOCKS5ProxyConfig>> resolveBTProxyConfig(const config::AppSettings* settings) {
  if (settings == nullptr) return Fail(Error::New("应用设置不能为空"));
  // Validation runs before the strict mode is looked at, so an error it reports fails the call
  // even while that mode is off.
  if (auto st = config::ValidateBTProxySettings(settings->ProxyPresets, settings->BT); !st) {
    return Fail(st.error());
  }
  // An empty optional means success without a proxy, which callers must not confuse with the
  // failures around it.
  if (!settings->BT.PreventDirectConnections) return std::optional<torrent::SOCKS5ProxyConfig>();
  const config::ProxyPreset* preset = strictPreset(*settings);
  if (preset == nullptr) return Fail(Errorf("BT 代理预设不存在: {}", settings->BT.ProxyPreset));
  torrent::SOCKS5ProxyConfig proxy;
  proxy.Address = std::string(TrimSpace(preset->Address));
  proxy.Port = static_cast<int>(preset->Port);
  proxy.Username = preset->Username;
  proxy.Password = preset->Password;
  return std::optional<torrent::SOCKS5ProxyConfig>(std::move(proxy));
}

bool btDownloadClientReconfigureRequired(const config::BTSettings& before, const config::BTSettings& after) {
  return btFieldsDiffer(before, after, /*engine=*/true);
}

bool btInspectorReconfigureRequired(const config::BTSettings& before, const config::BTSettings& after) {
  return btFieldsDiffer(before, after, /*engine=*/false);
}

bool btStrictProxyConfigurationChanged(const config::AppSettings* before, const config::AppSettings* after) {
  // With at least one pointer null, comparing the pointers is enough: two nulls are unchanged, one
  // null is a change.
  if (before == nullptr || after == nullptr) return before != after;
  // Turning the mode on or off is not reported here, because btFieldsDiffer already compares
  // PreventDirectConnections.
  if (!before->BT.PreventDirectConnections || !after->BT.PreventDirectConnections) return false;
  const config::ProxyPreset* a = strictPreset(*before);
  const config::ProxyPreset* b = strictPreset(*after);
  if (a == nullptr || b == nullptr) return a != b;
  // Addresses are compared trimmed because resolveBTProxyConfig trims them, so added blanks do not
  // count as an edit. Credentials are used as stored and therefore compared as stored.
  return a->Type != b->Type || TrimSpace(a->Address) != TrimSpace(b->Address) || a->Port != b->Port ||
         a->Username != b->Username || a->Password != b->Password;
}

}  // namespace qorv::manager
