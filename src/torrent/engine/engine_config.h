#pragma once
// The configuration records the engine adapter is built from. The download
// task manager fills them from the BitTorrent settings (one record per
// engine, one per inspector) and hands them over by value; nothing here
// reads settings itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "torrent/core/metainfo_limits.h"
#include "torrent/core/trackers.h"
#include "torrent/peers/socks5_policy.h"

namespace qorv::torrent {

class IPBlocklist;
class PeerFilter;

// What our sessions tell peers about themselves. An empty field keeps
// libtorrent's own default.
struct ClientIdentity {
  std::string BEP20Prefix;                     // peer-id prefix, e.g. "-qB4670-"
  std::string ExtendedHandshakeClientVersion;  // the BEP 10 "v", e.g. "qBittorrent/4.6.7"
  bool operator==(const ClientIdentity&) const = default;
};

// Peer-connection encryption (MSE/PE): "allowed", "preferred" or
// "required"; "" means "preferred". Compared exactly.
inline constexpr std::string_view kEncryptionAllowed = "allowed";
inline constexpr std::string_view kEncryptionPreferred = "preferred";
inline constexpr std::string_view kEncryptionRequired = "required";

// Returns the global tracker URLs current at the call.
using GlobalTrackerProviderFn = std::function<std::vector<std::string>()>;

struct LibtorrentEngineConfig {
  std::string ListenIP;  // "" listens on every address of both families
  int ListenPort = 0;    // 0: a random port of 20000..65535, retried on a bind failure
  bool NoDHT = false;
  bool DisablePEX = false;
  bool DisableUTP = false;
  bool DisableTCP = false;
  bool DisablePortForwarding = false;
  std::vector<std::string> GlobalTrackers;  // used only without a provider
  GlobalTrackerProviderFn GlobalTrackerProvider;
  std::optional<TrackerProtocolPolicy> TrackerProtocols;  // none: every protocol
  int64_t MaxDownloadSpeed = 0;  // bytes/s; 0 unlimited; negative refused
  int64_t MaxUploadSpeed = 0;    // bytes/s; 0 unlimited; negative refused
  // Per task, written and not yet verified; <= 0: no cap. Applied by the
  // disk back-end (unverified_budget.h), approximately.
  int64_t MaxUnverifiedBytes = 0;
  int64_t MaxPeerRequestDataPerConn = 0;  // bytes; <= 0 keeps libtorrent's default
  int MaxGlobalTrackersPerTask = 0;       // <= 0: none
  int MaxWebSeedConnectionsPerTask = 0;   // 0 becomes 1; 1..8; anything else refused
  int MaxPeerConnectionsPerTask = 0;      // <= 0 keeps libtorrent's default
  // Connection attempts under way at once, per task and per client; <= 0:
  // none. libtorrent 2.0 has no such limits: applied through each torrent's
  // connection limit, once a second (half_open_limit.h).
  int MaxHalfOpenConnectionsPerTask = 0;
  int MaxTotalHalfOpenConnections = 0;
  int PeerDialRate = 0;  // outgoing connection attempts per second; <= 0 means no limit
  std::string EncryptionMode;
  ClientIdentity Identity;
  std::optional<SOCKS5ProxyConfig> Proxy;  // present: strict SOCKS5 mode
  std::shared_ptr<torrent::IPBlocklist> IPBlocklist;  // null blocks nothing
  std::shared_ptr<torrent::PeerFilter> PeerFilter;    // null filters nothing
};

struct LibtorrentInspectorConfig {
  bool Public = false;  // only reported in log lines
  std::string ListenIP;
  std::string DataDir;
  bool NoDHT = false;
  bool DisablePEX = false;
  bool DisableUTP = false;
  bool DisableTCP = false;
  std::vector<std::string> GlobalTrackers;
  int TrackerLimit = 0;  // at most 16 per batch; <= 0 turns global trackers off
  std::chrono::nanoseconds TrackerBatchInterval{0};  // <= 0 means 8 s
  std::optional<TrackerProtocolPolicy> TrackerProtocols;
  std::string EncryptionMode;
  ClientIdentity Identity;
  std::optional<SOCKS5ProxyConfig> Proxy;
  std::shared_ptr<torrent::IPBlocklist> IPBlocklist;
  std::shared_ptr<torrent::PeerFilter> PeerFilter;
  MetadataLimits Limits;  // zero fields take the defaults
  std::function<void(std::vector<std::string>&)> ShuffleTrackers;  // none: a random shuffle
};

}  // namespace qorv::torrent
