// Upgrade of BitTorrent settings written by older versions, and the cleanup
// of their strings and lists.

#include <string>

#include "base/quote.h"
#include "config/bt_list_helpers.h"
#include "config/bt_settings.h"

namespace qorv::config {

namespace {

// Values that schema 2 and schema 4 reset, because the older defaults were
// too small for real swarms.
constexpr int64_t kSchema3MaxUnverifiedBytes = 64LL << 20;
constexpr int64_t kSchema3MaxPeerRequestDataPerConn = 1LL << 20;
constexpr int64_t kSchema5MaxGlobalTrackersPerTask = 24;
constexpr int64_t kSchema5MaxPeerConnectionsPerTask = 50;
constexpr int64_t kSchema5MaxHalfOpenConnectionsPerTask = 25;
constexpr int64_t kSchema5MaxTotalHalfOpenConnections = 100;
constexpr int64_t kSchema5PeerDialRate = 10;
constexpr int64_t kSchema8MaxWebSeedConnectionsPerTask = 1;

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

std::string lowerKeyword(const std::string& s, std::string_view fallback) {
  std::string v = foldLowerUnicode(TrimSpace(s));
  return v.empty() ? std::string(fallback) : v;
}

void upgrade1To2(BTSettings& s) {
  if (normalizeFoldedStringList(s.BannedClientNames).empty()) {
    s.BannedClientNames = DefaultBTBannedClientNames();
  }
}

void upgrade2To3(BTSettings& s) {
  s.MaxUnverifiedBytes = kSchema3MaxUnverifiedBytes;
  s.MaxPeerRequestDataPerConn = kSchema3MaxPeerRequestDataPerConn;
}

// Users who kept the first two default lists get the two lists added since.
void upgrade3To4(BTSettings& s) {
  s.TrackerSubscriptionURLs = normalizeStringList(s.TrackerSubscriptionURLs);
  const auto defaults = DefaultBTTrackerSubscriptionURLs();
  if (stringListContains(s.TrackerSubscriptionURLs, defaults[0]) &&
      stringListContains(s.TrackerSubscriptionURLs, defaults[1])) {
    appendStringIfMissing(s.TrackerSubscriptionURLs, defaults[2]);
    appendStringIfMissing(s.TrackerSubscriptionURLs, defaults[3]);
  }
}

void upgrade4To5(BTSettings& s) {
  s.MaxGlobalTrackersPerTask = kSchema5MaxGlobalTrackersPerTask;
  s.MaxPeerConnectionsPerTask = kSchema5MaxPeerConnectionsPerTask;
  s.MaxHalfOpenConnectionsPerTask = kSchema5MaxHalfOpenConnectionsPerTask;
  s.MaxTotalHalfOpenConnections = kSchema5MaxTotalHalfOpenConnections;
  s.PeerDialRate = kSchema5PeerDialRate;
}

void upgrade5To6(BTSettings& s) { s.TrackerProtocols = DefaultBTTrackerProtocolSettings(); }

// Only the exact old default combination is replaced; values the user chose
// stay.
void upgrade6To7(BTSettings& s) {
  if (s.MaxPeerConnectionsPerTask == 32 && s.MaxHalfOpenConnectionsPerTask == 8 &&
      s.MaxTotalHalfOpenConnections == 32 && s.PeerDialRate == 5) {
    s.MaxPeerConnectionsPerTask = kSchema5MaxPeerConnectionsPerTask;
    s.MaxHalfOpenConnectionsPerTask = kSchema5MaxHalfOpenConnectionsPerTask;
    s.MaxTotalHalfOpenConnections = kSchema5MaxTotalHalfOpenConnections;
    s.PeerDialRate = kSchema5PeerDialRate;
  }
}

void upgrade7To8(BTSettings& s) { s.MaxWebSeedConnectionsPerTask = kSchema8MaxWebSeedConnectionsPerTask; }

using UpgradeStep = void (*)(BTSettings&);
// kUpgradeSteps[i] takes a record from schema i + 1 to i + 2.
constexpr UpgradeStep kUpgradeSteps[] = {upgrade1To2, upgrade2To3, upgrade3To4, upgrade4To5,
                                         upgrade5To6, upgrade6To7, upgrade7To8};
static_assert(std::size(kUpgradeSteps) == kBTSettingsSchemaVersion - 1);

void cleanRecord(BTSettings& s) {
  s.DefaultSavePath = trimmed(s.DefaultSavePath);
  s.ListenIP = trimmed(s.ListenIP);
  s.CustomBEP20Prefix = trimmed(s.CustomBEP20Prefix);
  s.CustomExtendedClientVersion = trimmed(s.CustomExtendedClientVersion);
  s.ProxyPreset = trimmed(s.ProxyPreset);
  s.IPBlocklistPath = trimmed(s.IPBlocklistPath);
  s.EncryptionMode = lowerKeyword(s.EncryptionMode, "preferred");
  s.ClientProfile = lowerKeyword(s.ClientProfile, "native");
  s.GlobalTrackers = normalizeStringList(s.GlobalTrackers);
  s.TrackerSubscriptionURLs = normalizeStringList(s.TrackerSubscriptionURLs);
  s.TrackerSubscriptionTrackers = normalizeStringList(s.TrackerSubscriptionTrackers);
  s.BannedPeerIDs = normalizeStringList(s.BannedPeerIDs);
  s.BannedClientNames = normalizeFoldedStringList(s.BannedClientNames);
  s.BannedPeerIPs = normalizeBTIPAddressList(s.BannedPeerIPs);
}

}  // namespace

void NormalizeBTSettings(BTSettings* s) {
  if (s == nullptr) return;
  if (s->SchemaVersion == 0) {
    // Records from before versioning are not trusted field by field.
    *s = DefaultBTSettings();
    return;
  }
  for (int64_t from = 1; from < kBTSettingsSchemaVersion; ++from) {
    if (s->SchemaVersion != from) continue;
    kUpgradeSteps[from - 1](*s);
    s->SchemaVersion = from + 1;
  }
  cleanRecord(*s);
}

}  // namespace qorv::config
