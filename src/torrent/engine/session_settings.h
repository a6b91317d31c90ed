#pragma once
// The libtorrent settings of our sessions, built from the configuration
// records (engine_config.h). Pure functions on a settings_pack the caller
// owns; safe from any thread.
//
// Every session, whatever its configuration, keeps local service discovery,
// UPnP and NAT-PMP off unless port mapping is asked for, never skips hash
// checks (the task storage promotes only pieces libtorrent verified), and
// reports listen results as alerts, which the listen retry reads.

#include <optional>
#include <string>
#include <string_view>

#include <libtorrent/settings_pack.hpp>

#include "base/error.h"
#include "torrent/engine/engine_config.h"

namespace qorv::torrent {

// libtorrent's connection_speed of 0 means "no outgoing connections"; a
// dial rate of 0 means "no limit", which this stands for.
inline constexpr int kUnlimitedDialRate = 200;
// Block lists can flood peer_blocked alerts.
inline constexpr int kAlertQueueSize = 10'000;
// libtorrent asks for blocks of this size; the per-peer request budget in
// bytes becomes a count of them.
inline constexpr int64_t kRequestBlockBytes = 16 * 1024;

// Where a session listens.
struct ListenAddress {
  std::string host;  // canonical text; "" for every address
  bool ipv4 = true;
  bool ipv6 = true;
  bool operator==(const ListenAddress&) const = default;
};

// Trims the text; "" listens everywhere. An IPv4 address (an IPv4-mapped
// IPv6 one too, written as IPv4) turns IPv6 off, any other IPv6 address
// turns IPv4 off. Anything else fails with "监听 IP 无效: %q".
Result<ListenAddress> ParseListenIP(std::string_view ip);

// libtorrent's listen_interfaces for the address on one port: both
// families get the same port, so the port peers learn is the same on both.
std::string ListenInterfaces(const ListenAddress& address, int port);

// Sets listen_interfaces, and outgoing_interfaces for a fixed address (so
// that outgoing connections leave from it and the other family stays off).
void ApplyListenAddress(lt::settings_pack& pack, const ListenAddress& address, int port);

// MSE/PE policy: "allowed" offers plaintext and RC4 and tries plaintext
// first; "preferred" (also "") the same, preferring RC4; "required" offers
// RC4 only in both directions, so a plaintext-only peer is refused.
// Unknown modes fail with "未知 BT 加密模式: %q".
Status ApplyEncryptionPolicy(lt::settings_pack& pack, std::string_view mode);

// The BEP 20 peer-id prefix and the extended-handshake "v"; empty fields
// keep libtorrent's defaults.
void ApplyClientIdentity(lt::settings_pack& pack, const ClientIdentity& identity);

// Strict SOCKS5 mode: every peer and tracker connection through the proxy,
// names resolved by the proxy, and every transport that could bypass it
// off (DHT, uTP, incoming connections, port mapping). Applied last, so that
// nothing set earlier re-enables a direct path. No proxy: nothing changes.
// The proxy's validation error comes back unchanged.
Status ApplyStrictProxy(lt::settings_pack& pack, const std::optional<SOCKS5ProxyConfig>& proxy);

// What every session of ours has: no LSD, empty DHT bootstrap unless DHT
// is wanted, hash checks on, no predictive announce, listen alerts, a large
// alert queue, no port retry by libtorrent itself.
lt::settings_pack BaseSessionSettings();

// The download session's settings for one listen port. BT_ENGINE_ERROR
// with "configure_download_listen_ip", "configure_download_encryption" or
// "configure_download_proxy" when that step fails.
Result<lt::settings_pack> DownloadSessionSettings(const LibtorrentEngineConfig& cfg, int listen_port);

// True when the settings leave libtorrent no listening TCP or uTP socket
// that peers could reach (strict proxy mode, or both transports off for
// incoming connections), so there is no listen result to wait for.
bool ListensForPeers(const lt::settings_pack& pack);

}  // namespace qorv::torrent
