#include "torrent/engine/session_settings.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <libtorrent/alert.hpp>

#include "base/logger.h"
#include "base/quote.h"
#include "torrent/core/error.h"

namespace qorv::torrent {

namespace {

using lt::settings_pack;

// libtorrent hashes on its own pool; two workers keep a check or a fast
// download from waiting on one core, more than four buys nothing.
constexpr int kMinHashThreads = 2;
constexpr int kMaxHashThreads = 4;

int hashThreads() {
  int half = static_cast<int>(std::thread::hardware_concurrency() / 2);
  return std::clamp(half, kMinHashThreads, kMaxHashThreads);
}

Error engineError(std::string_view operation, const Error& cause) {
  return NewError(kErrEngine, operation, "", "", cause);
}

// libtorrent 2.0 has no half-open limits and no cap on unverified bytes;
// both are applied another way (half_open_limit.h, unverified_budget.h),
// close to but not exactly what the settings say: tell the user in the log
// view how, once for each set of values rather than once per session.
void noteApproximatedLimits(const LibtorrentEngineConfig& cfg) {
  if (cfg.MaxUnverifiedBytes <= 0 && cfg.MaxHalfOpenConnectionsPerTask <= 0 && cfg.MaxTotalHalfOpenConnections <= 0) {
    return;
  }
  static std::mutex mu;
  static std::tuple<int64_t, int64_t, int64_t> last{-1, -1, -1};
  const std::tuple<int64_t, int64_t, int64_t> now{static_cast<int64_t>(cfg.MaxUnverifiedBytes),
                                                  static_cast<int64_t>(cfg.MaxHalfOpenConnectionsPerTask),
                                                  static_cast<int64_t>(cfg.MaxTotalHalfOpenConnections)};
  {
    std::lock_guard lock(mu);
    if (now == last) return;
    last = now;
  }
  Logf("[BT Download] 协议引擎没有半开连接上限与未校验字节上限，按近似方式生效：半开连接按任务连接数上限每秒重新分配"
       "（客户端总上限在任务间平均分配），未校验字节达到上限时暂缓开始新分片的写入（2 秒无校验进展时放行一个）: "
       "max_unverified_bytes={} max_half_open_per_task={} max_total_half_open={}",
       std::get<0>(now), std::get<1>(now), std::get<2>(now));
}

}  // namespace

Result<ListenAddress> ParseListenIP(std::string_view ip) {
  std::string_view trimmed = TrimSpace(ip);
  if (trimmed.empty()) return ListenAddress{};
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(trimmed), ec);
  if (ec) return Fail(Errorf("监听 IP 无效: {}", Quote(trimmed)));
  ListenAddress out;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  out.host = addr.to_string();
  out.ipv4 = addr.is_v4();
  out.ipv6 = addr.is_v6();
  return out;
}

std::string ListenInterfaces(const ListenAddress& address, int port) {
  if (address.host.empty()) return fmt::format("0.0.0.0:{},[::]:{}", port, port);
  if (address.ipv6) return fmt::format("[{}]:{}", address.host, port);
  return fmt::format("{}:{}", address.host, port);
}

void ApplyListenAddress(settings_pack& pack, const ListenAddress& address, int port) {
  pack.set_str(settings_pack::listen_interfaces, ListenInterfaces(address, port));
  pack.set_str(settings_pack::outgoing_interfaces, address.host);
}

Status ApplyEncryptionPolicy(settings_pack& pack, std::string_view mode) {
  std::string_view m = mode.empty() ? kEncryptionPreferred : mode;
  if (m == kEncryptionRequired) {
    pack.set_int(settings_pack::out_enc_policy, settings_pack::pe_forced);
    pack.set_int(settings_pack::in_enc_policy, settings_pack::pe_forced);
    pack.set_int(settings_pack::allowed_enc_level, settings_pack::pe_rc4);
    pack.set_bool(settings_pack::prefer_rc4, true);
    return Ok();
  }
  if (m == kEncryptionPreferred || m == kEncryptionAllowed) {
    // Which comes first on an outgoing connection follows the peer's
    // source: our announcer asks for encryption first only for "preferred".
    // Both methods are offered, and of a peer's offer we take plaintext
    // when it is there: full RC4 costs several times the CPU of seeding.
    pack.set_int(settings_pack::out_enc_policy, settings_pack::pe_enabled);
    pack.set_int(settings_pack::in_enc_policy, settings_pack::pe_enabled);
    pack.set_int(settings_pack::allowed_enc_level, settings_pack::pe_both);
    pack.set_bool(settings_pack::prefer_rc4, false);
    return Ok();
  }
  return Fail(Errorf("未知 BT 加密模式: {}", Quote(mode)));
}

void ApplyClientIdentity(settings_pack& pack, const ClientIdentity& identity) {
  if (!identity.BEP20Prefix.empty()) pack.set_str(settings_pack::peer_fingerprint, identity.BEP20Prefix);
  if (!identity.ExtendedHandshakeClientVersion.empty()) {
    pack.set_str(settings_pack::handshake_client_version, identity.ExtendedHandshakeClientVersion);
  }
}

Status ApplyStrictProxy(settings_pack& pack, const std::optional<SOCKS5ProxyConfig>& proxy) {
  if (!proxy) return Ok();
  auto p = NewSOCKS5Proxy(proxy);
  if (!p) return Fail(p.error());
  pack.set_int(settings_pack::proxy_type, p->HasAuth() ? settings_pack::socks5_pw : settings_pack::socks5);
  pack.set_str(settings_pack::proxy_hostname, p->host);
  pack.set_int(settings_pack::proxy_port, p->port);
  pack.set_str(settings_pack::proxy_username, p->username);
  pack.set_str(settings_pack::proxy_password, p->password);
  pack.set_bool(settings_pack::proxy_hostnames, true);
  pack.set_bool(settings_pack::proxy_peer_connections, true);
  pack.set_bool(settings_pack::proxy_tracker_connections, true);
  pack.set_bool(settings_pack::enable_dht, false);
  pack.set_str(settings_pack::dht_bootstrap_nodes, "");
  pack.set_bool(settings_pack::enable_lsd, false);
  pack.set_bool(settings_pack::enable_outgoing_utp, false);
  pack.set_bool(settings_pack::enable_incoming_utp, false);
  pack.set_bool(settings_pack::enable_incoming_tcp, false);
  pack.set_bool(settings_pack::enable_upnp, false);
  pack.set_bool(settings_pack::enable_natpmp, false);
  // Every connection goes to the proxy: a fixed outgoing address would only
  // bind the proxy connections (which libtorrent then fails to make).
  pack.set_str(settings_pack::outgoing_interfaces, "");
  return Ok();
}

lt::settings_pack BaseSessionSettings() {
  settings_pack pack;
  pack.set_bool(settings_pack::enable_lsd, false);
  pack.set_bool(settings_pack::enable_upnp, false);
  pack.set_bool(settings_pack::enable_natpmp, false);
  pack.set_bool(settings_pack::enable_dht, false);
  pack.set_str(settings_pack::dht_bootstrap_nodes, "");
  pack.set_bool(settings_pack::disable_hash_checks, false);
  pack.set_int(settings_pack::predictive_piece_announce, 0);
  pack.set_int(settings_pack::max_retry_port_bind, 0);
  // A taken port must fail the start (the listen retry picks the next one),
  // not move to a port of the system's choosing.
  pack.set_bool(settings_pack::listen_system_port_fallback, false);
  pack.set_int(settings_pack::alert_queue_size, kAlertQueueSize);
  pack.set_int(settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::status |
                                              lt::alert_category::storage | lt::alert_category::ip_block |
                                              lt::alert_category::peer);
  pack.set_bool(settings_pack::rate_limit_ip_overhead, false);
  pack.set_int(settings_pack::hashing_threads, hashThreads());
  return pack;
}

Result<settings_pack> DownloadSessionSettings(const LibtorrentEngineConfig& cfg, int listen_port) {
  settings_pack pack = BaseSessionSettings();
  ApplyClientIdentity(pack, cfg.Identity);

  auto listen = ParseListenIP(cfg.ListenIP);
  if (!listen) return Fail(engineError("configure_download_listen_ip", listen.error()));
  ApplyListenAddress(pack, *listen, listen_port);

  if (!cfg.NoDHT) {
    pack.set_bool(settings_pack::enable_dht, true);
    pack.set_str(settings_pack::dht_bootstrap_nodes, lt::default_settings().get_str(settings_pack::dht_bootstrap_nodes));
  }
  pack.set_bool(settings_pack::enable_outgoing_utp, !cfg.DisableUTP);
  pack.set_bool(settings_pack::enable_incoming_utp, !cfg.DisableUTP);
  pack.set_bool(settings_pack::enable_outgoing_tcp, !cfg.DisableTCP);
  pack.set_bool(settings_pack::enable_incoming_tcp, !cfg.DisableTCP);
  pack.set_bool(settings_pack::enable_upnp, !cfg.DisablePortForwarding);
  pack.set_bool(settings_pack::enable_natpmp, !cfg.DisablePortForwarding);

  // Uploading and seeding stay on (libtorrent's defaults); limits.
  pack.set_int(settings_pack::download_rate_limit, static_cast<int>(std::min<int64_t>(cfg.MaxDownloadSpeed, INT32_MAX)));
  pack.set_int(settings_pack::upload_rate_limit, static_cast<int>(std::min<int64_t>(cfg.MaxUploadSpeed, INT32_MAX)));
  pack.set_int(settings_pack::connection_speed, cfg.PeerDialRate > 0 ? cfg.PeerDialRate : kUnlimitedDialRate);
  if (cfg.MaxPeerRequestDataPerConn > 0) {
    int64_t blocks = std::max<int64_t>(1, cfg.MaxPeerRequestDataPerConn / kRequestBlockBytes);
    pack.set_int(settings_pack::max_allowed_in_request_queue, static_cast<int>(std::min<int64_t>(blocks, INT32_MAX)));
  }
  noteApproximatedLimits(cfg);

  if (auto st = ApplyEncryptionPolicy(pack, cfg.EncryptionMode); !st) {
    return Fail(engineError("configure_download_encryption", st.error()));
  }
  if (auto st = ApplyStrictProxy(pack, cfg.Proxy); !st) {
    return Fail(engineError("configure_download_proxy", st.error()));
  }
  return pack;
}

bool ListensForPeers(const lt::settings_pack& pack) {
  // A pack holds only what was set; the rest is libtorrent's default.
  const settings_pack defaults = lt::default_settings();
  auto flag = [&](int name) { return pack.has_val(name) ? pack.get_bool(name) : defaults.get_bool(name); };
  int proxy = pack.has_val(settings_pack::proxy_type) ? pack.get_int(settings_pack::proxy_type)
                                                      : defaults.get_int(settings_pack::proxy_type);
  if (proxy != settings_pack::none && flag(settings_pack::proxy_peer_connections)) return false;
  return flag(settings_pack::enable_incoming_tcp) || flag(settings_pack::enable_incoming_utp);
}

}  // namespace qorv::torrent
