#pragma once
// BitTorrent settings: the `bt_settings` record of the application settings,
// its defaults, its JSON form, the upgrade of records written by older
// versions (schema 0 to 7) to the current schema, and its validation.
//
// Plain value records; every function here is stateless and thread-safe.
// The settings manager owns the live copy inside AppSettings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/presets.h"

namespace qorv::config {

// Which tracker protocols announces may use.
struct BTTrackerProtocolSettings {
  bool TCP = true;
  bool UDP = true;
  bool HTTP = true;
  bool HTTPS = true;
  bool WS = true;
  bool WSS = true;
  bool operator==(const BTTrackerProtocolSettings&) const = default;
};

// The current layout version of BTSettings; older records are upgraded to it.
inline constexpr int64_t kBTSettingsSchemaVersion = 8;

// The BitTorrent part of the settings. Field defaults here are the zero
// values; DefaultBTSettings() gives the real defaults.
struct BTSettings {
  int64_t SchemaVersion = 0;
  bool Enabled = false;
  std::string DefaultSavePath;
  std::string ListenIP;
  int64_t ListenPort = 0;
  int64_t MaxActiveTasks = 0;
  int64_t MaxDownloadSpeed = 0;  // bytes per second, 0 = unlimited
  int64_t MaxUploadSpeed = 0;    // bytes per second, 0 = unlimited
  int64_t MaxUnverifiedBytes = 0;
  int64_t MaxPeerRequestDataPerConn = 0;
  int64_t MaxGlobalTrackersPerTask = 0;
  int64_t MaxWebSeedConnectionsPerTask = 0;
  int64_t MaxPeerConnectionsPerTask = 0;
  int64_t MaxHalfOpenConnectionsPerTask = 0;
  int64_t MaxTotalHalfOpenConnections = 0;
  int64_t PeerDialRate = 0;  // attempts per second
  bool EnableDHT = false;
  bool EnablePEX = false;
  bool EnablePortForwarding = false;
  bool EnableUTP = false;
  std::string EncryptionMode;
  std::string ClientProfile;
  std::string CustomBEP20Prefix;
  std::string CustomExtendedClientVersion;
  std::vector<std::string> GlobalTrackers;
  BTTrackerProtocolSettings TrackerProtocols;
  bool TrackerSubscriptionsEnabled = false;
  std::vector<std::string> TrackerSubscriptionURLs;
  std::vector<std::string> TrackerSubscriptionTrackers;
  bool TrackerSubscriptionsMigrated = false;
  bool SeedAfterDownload = false;
  double DefaultSeedRatio = 0;
  int64_t DefaultSeedTimeSeconds = 0;
  std::string ProxyPreset;
  bool PreventDirectConnections = false;
  std::string IPBlocklistPath;
  std::vector<std::string> BannedPeerIDs;
  std::vector<std::string> BannedClientNames;
  std::vector<std::string> BannedPeerIPs;
  bool operator==(const BTSettings&) const = default;
};

// All six tracker protocols allowed.
BTTrackerProtocolSettings DefaultBTTrackerProtocolSettings();
// A new record holding every default (fresh lists on each call).
BTSettings DefaultBTSettings();
// The four default tracker subscription URLs, in their fixed order.
std::vector<std::string> DefaultBTTrackerSubscriptionURLs();
// The default banned client-name keywords, in their fixed order.
std::vector<std::string> DefaultBTBannedClientNames();

Json ToJson(const BTTrackerProtocolSettings& p);
Json ToJson(const BTSettings& s);
// Tolerant field-by-field decoding over `out` (absent keys keep their value).
void DecodeValue(const Json& j, BTTrackerProtocolSettings& out, DecodeErrors& errs,
                 std::string_view key);
void DecodeValue(const Json& j, BTSettings& out, DecodeErrors& errs, std::string_view key);

// Decodes the raw `bt_settings` value of a settings file over the defaults,
// then upgrades, cleans and validates it. A discarded or null value gives
// the defaults. On error the caller falls back to DefaultBTSettings().
Result<BTSettings> DecodeBTSettingsWithDefaults(const Json& raw);
// Same, from the raw JSON text of the value (empty text or "null" give the
// defaults); text that does not parse is a decoding error.
Result<BTSettings> DecodeBTSettingsTextWithDefaults(std::string_view raw_text);

// Upgrades an older record to the current schema and cleans its strings and
// lists in place. Never fails; a null pointer is ignored.
void NormalizeBTSettings(BTSettings* s);

// Checks a normalised record; gives the first broken rule as a user-facing
// error.
Status ValidateBTSettings(const BTSettings& s);
// Checks that the record's proxy preset exists and, in strict proxy mode,
// is a usable SOCKS5 proxy.
Status ValidateBTProxySettings(const std::vector<ProxyPreset>& presets, const BTSettings& s);
// The first preset whose trimmed name equals the trimmed `name` exactly, or
// nullptr (also for an empty name). The pointer refers into `presets`.
const ProxyPreset* FindProxyPresetByName(const std::vector<ProxyPreset>& presets,
                                         std::string_view name);

// Rules of the custom client identity and of the peer-filter keyword lists,
// shared with the UI-facing validation.
Status validateBTCustomClientIdentity(std::string_view bep20_prefix,
                                      std::string_view extended_client_version);
Status validateBTPeerFilterRules(const std::vector<std::string>& rules, size_t max_entries,
                                 size_t max_entry_bytes, std::string_view label);

}  // namespace qorv::config
