/*
 * Turns a download configuration into a Client whose HTTP transport carries the matching proxy,
 * TLS, buffer, time-out and pool settings. NewClient and its two variants build a fresh transport
 * for each call, while NewClientSharingConnections takes one from a process-wide list keyed by the
 * settings. Both ways end in clientOver, which adds FTP to the new client. The default resolver
 * and the shared list live as long as the process, and the list is guarded by its own mutex.
 */
#include "network/client_factory.h"

#include <algorithm>
#include <list>
#include <mutex>

#include "base/quote.h"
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
  // Built on first use; the language guarantees a single initialisation even when several threads
  // arrive together.
  static const std::shared_ptr<Resolver> r = NewStubResolver();
  return r;
}

}  // namespace

// A 4 MiB cache gives 512 KiB. 256 KiB would give 32 KiB and is raised to 64 KiB; 16 MiB would
// give 2 MiB and is cut to 1 MiB. Zero or a negative size takes the minimum before the unsigned
// cast, which would turn a negative into a huge number.
std::size_t ConnBufferSize(int64_t disk_cache_size) {
  if (disk_cache_size <= 0) return kMinConnBuffer;
  auto eighth = static_cast<uint64_t>(disk_cache_size) / 8;
  return static_cast<size_t>(std::clamp<uint64_t>(eighth, kMinConnBuffer, kMaxConnBuffer));
}

std::chrono::nanoseconds BodyReadTimeout(const config::DownloadConfig& cfg) {
  if (cfg.ReadTimeout > std::chrono::nanoseconds::zero()) return cfg.ReadTimeout;
  return kDefaultBodyReadTimeout;
}

// Leaves out the user name and password. An address that is empty or only spaces becomes the
// loopback address, and a proxy type other than none and SOCKS5 is written as http.
std::string ProxyURLText(const config::DownloadConfig& cfg) {
  if (cfg.ProxyType == config::ProxyType::kNone) return {};
  std::string address(TrimSpace(cfg.ProxyAddress));
  if (address.empty()) address = "127.0.0.1";
  return fmt::format("{}://{}:{}", cfg.ProxyType == config::ProxyType::kSOCKS5 ? "socks5" : "http", address,
                     cfg.ProxyPort);
}

namespace {

std::shared_ptr<detail::HTTPTransport> newTransport(const config::DownloadConfig& cfg,
                                                    std::string_view override_targets, const IPSet& excluded,
                                                    const ClientOptions& options) {
  detail::TransportConfig tc;
  tc.dialer.override_targets = std::string(override_targets);
  tc.dialer.excluded = excluded;  // the client's own copy: later changes of the caller's set do not reach it
  tc.dialer.protocol = cfg.NetworkProtocol;
  // The resolver and blacklist in options take precedence over the shared ones. The blacklist is
  // passed as a pointer, so later changes to it remain visible, unlike those to the excluded set.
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
  return std::make_shared<detail::HTTPTransport>(std::move(tc));
}

// FTP is registered on each client separately, so clients that share an HTTP transport still get
// their own FTP registration.
std::shared_ptr<Client> clientOver(std::shared_ptr<RoundTripper> http, const config::DownloadConfig& cfg) {
  auto client = std::make_shared<Client>(std::move(http));
  // The "ftp" scheme is served by the FTP transport.
  RegisterFTPTransport(*client, cfg);
  return client;
}

// Everything a transport is built from: two settings with the same key get
// interchangeable connections. Held in memory only (it carries the proxy
// password).
std::string transportKey(const config::DownloadConfig& cfg) {
  // A setting newTransport takes from cfg must also be in this key; otherwise a client could
  // receive a transport built with another value. Effective values are used where several settings
  // come to the same: caches of 16 MiB and 32 MiB both give 1 MiB buffers and so share a
  // transport.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", cfg.TargetIP, cfg.NetworkProtocol,
                     static_cast<int>(cfg.ProxyType), cfg.ProxyAddress, cfg.ProxyPort, cfg.ProxyUsername,
                     cfg.ProxyPassword, config::NormalizeTLSFingerprint(cfg.TLSFingerprint),
                     cfg.ValidateCertificate, ConnBufferSize(cfg.DiskCacheSize), BodyReadTimeout(cfg).count());
}

// The transports NewClientSharingConnections hands out, most recently used
// first. Process-wide, like the resolver and the IP blacklist.
class SharedTransports {
 public:
  // One pass over the list both finds the entry and drops those unused for longer than
  // kIdleTimeout. The age counts from the last Get, not from the last request on the transport.
  std::shared_ptr<detail::HTTPTransport> Get(const config::DownloadConfig& cfg) {
    using Limits = SharedTransportLimits;
    const std::string key = transportKey(cfg);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<detail::HTTPTransport>> dropped;  // closed outside mu_
    std::shared_ptr<detail::HTTPTransport> found;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        // Tested before the age, so a matching transport is reused even when it has passed the
        // idle limit. It is taken out here and put back at the front with a new time.
        if (it->key == key) {
          found = it->transport;
          // The iterator moves on before its old element is erased, which keeps it valid.
          entries_.erase(it++);
        } else if (now - it->used > Limits::kIdleTimeout) {
          dropped.push_back(std::move(it->transport));
          entries_.erase(it++);
        } else {
          ++it;
        }
      }
      // Built while the lock is held, so two threads asking for the same new key end up with one
      // transport.
      if (!found) {
        ClientOptions options;
        options.max_idle_conns = Limits::kMaxIdle;
        options.max_idle_conns_per_host = Limits::kMaxIdlePerHost;
        options.idle_conn_timeout = Limits::kIdleTimeout;
        found = newTransport(cfg, cfg.TargetIP, {}, options);
      }
      entries_.push_front(Entry{key, found, now});
      // The back is the least recently used entry, so the one just added at the front is the last
      // that would go.
      while (entries_.size() > Limits::kMaxTransports) {
        dropped.push_back(std::move(entries_.back().transport));
        entries_.pop_back();
      }
    }
    // Only idle connections are closed: clients that still hold a dropped transport keep it alive
    // and can go on using it. A later Get with its key builds a new one.
    for (auto& t : dropped) t->CloseIdleConnections();
    return found;
  }
  // The transports stay listed and can open connections again. Copying the pointers first keeps
  // each one alive while it is closed without the lock.
  void CloseIdle() {
    std::vector<std::shared_ptr<detail::HTTPTransport>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& e : entries_) all.push_back(e.transport);
    }
    for (auto& t : all) t->CloseIdleConnections();
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<detail::HTTPTransport> transport;
    std::chrono::steady_clock::time_point used;
  };
  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_
};

SharedTransports& sharedTransports() {
  static SharedTransports* shared = new SharedTransports();  // never destroyed: clients may outlive statics
  return *shared;
}

}  // namespace

std::shared_ptr<Client> NewClient(const config::DownloadConfig& cfg, std::string_view override_targets,
                                  const IPSet& excluded, const ClientOptions& options) {
  return clientOver(newTransport(cfg, override_targets, excluded, options), cfg);
}

// Uses cfg.TargetIP as the target and excludes no addresses; a caller that needs exclusions or its
// own ClientOptions has to use NewClient, whose transport is not shared.
std::shared_ptr<Client> NewClientSharingConnections(const config::DownloadConfig& cfg) {
  return clientOver(sharedTransports().Get(cfg), cfg);
}

void CloseSharedIdleConnections() { sharedTransports().CloseIdle(); }

std::shared_ptr<Client> NewClientWithExcludedIPs(const config::DownloadConfig& cfg, const IPSet& excluded) {
  return NewClient(cfg, cfg.TargetIP, excluded);
}

// The given address takes the place of cfg.TargetIP, which is not consulted here.
std::shared_ptr<Client> NewClientWithOverrideIP(const config::DownloadConfig& cfg, std::string_view override_ip) {
  return NewClient(cfg, override_ip, {});
}

}  // namespace qorv::network
