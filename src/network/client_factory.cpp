#include "network/client_factory.h"

#include <algorithm>

#include "base/quote.h"
#include "network/ftp_registration.h"
#include "network/ftp_registration.h"
#include "network/http_transport.h"
#include "network/ip_blacklist.h"
#include "network/resolver.h"

namespace qorv::network {

namespace {

// Connection buffers follow the task's write cache: 1/8 of it, so a big
// cache reads in big steps, within these bounds.
constexpr size_t kMinConnBuffer = 64 * 1024;
constexpr size_t kMaxConnBuffer = 1024 * 1024;

// One resolver for every client of the process: the system's name
// servers, read once.
const std::shared_ptr<Resolver>& defaultResolver() {
  static const std::shared_ptr<Resolver> r = NewStubResolver();
  return r;
}

}  // namespace

std::size_t ConnBufferSize(int64_t disk_cache_size) {
  if (disk_cache_size <= 0) return kMinConnBuffer;
  auto eighth = static_cast<uint64_t>(disk_cache_size) / 8;
  return static_cast<size_t>(std::clamp<uint64_t>(eighth, kMinConnBuffer, kMaxConnBuffer));
}

std::chrono::nanoseconds BodyReadTimeout(const config::DownloadConfig& cfg) {
  if (cfg.ReadTimeout > std::chrono::nanoseconds::zero()) return cfg.ReadTimeout;
  return kDefaultBodyReadTimeout;
}

std::string ProxyURLText(const config::DownloadConfig& cfg) {
  if (cfg.ProxyType == config::ProxyType::kNone) return {};
  std::string address(TrimSpace(cfg.ProxyAddress));
  if (address.empty()) address = "127.0.0.1";
  return fmt::format("{}://{}:{}", cfg.ProxyType == config::ProxyType::kSOCKS5 ? "socks5" : "http", address,
                     cfg.ProxyPort);
}

std::shared_ptr<Client> NewClient(const config::DownloadConfig& cfg, std::string_view override_targets,
                                  const IPSet& excluded, const ClientOptions& options) {
  detail::TransportConfig tc;
  tc.dialer.override_targets = std::string(override_targets);
  tc.dialer.excluded = excluded;  // the client's own copy: later changes of the caller's set do not reach it
  tc.dialer.protocol = cfg.NetworkProtocol;
  tc.dialer.resolver = options.resolver ? options.resolver : defaultResolver();
  tc.dialer.blacklist = options.blacklist ? options.blacklist : &GetBlacklist();
  tc.dialer.connect_timeout = options.connect_timeout;
  tc.dialer.keep_alive = options.keep_alive_period;
  tc.proxy = ProxySelector::ForConfig(cfg, options.getenv);
  tc.fingerprint = config::NormalizeTLSFingerprint(cfg.TLSFingerprint);
  tc.validate_certificate = cfg.ValidateCertificate;
  tc.buffer_size = ConnBufferSize(cfg.DiskCacheSize);
  tc.tls_handshake_timeout = options.tls_handshake_timeout;
  tc.response_header_timeout = options.response_header_timeout;
  tc.body_read_timeout = BodyReadTimeout(cfg);
  tc.pool.max_per_host = options.max_conns_per_host;
  tc.pool.max_idle = options.max_idle_conns;
  tc.pool.max_idle_per_host = options.max_idle_conns_per_host;
  tc.pool.idle_timeout = options.idle_conn_timeout;
  auto client = std::make_shared<Client>(std::make_shared<detail::HTTPTransport>(std::move(tc)));
  // The "ftp" scheme is served by the FTP transport.
  RegisterFTPTransport(*client, cfg);
  return client;
}

std::shared_ptr<Client> NewClientWithExcludedIPs(const config::DownloadConfig& cfg, const IPSet& excluded) {
  return NewClient(cfg, cfg.TargetIP, excluded);
}

std::shared_ptr<Client> NewClientWithOverrideIP(const config::DownloadConfig& cfg, std::string_view override_ip) {
  return NewClient(cfg, override_ip, {});
}

}  // namespace qorv::network
