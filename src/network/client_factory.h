#pragma once
// The HTTP client factory: builds a Client for one task's DownloadConfig
// with failover dialling (override targets, DNS candidates, exclusions,
// the process-wide IP blacklist, a race of up to ten candidates),
// browser-like TLS, proxies and the connection pool.
//
// Called by the segmented download for each run and for each worker that
// rotates to another IP, and by the URL probe for each attempt; any thread.
// The Client it gives is shared by the caller's worker threads.
//
// Every connection of every client runs on the process's few shared I/O
// loops (io_runtime.h: the program holds them in an IORuntime from start-up
// to shutdown) and costs one descriptor, its socket. A shortage of
// descriptors makes a dial wait for one, then fail with EMFILE/ENFILE kept
// as its code, which the engine retries; it never blacklists an IP.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/download_config.h"
#include "network/http_client.h"

namespace qorv::network {

class IPBlacklist;
class Resolver;

using IPSet = std::unordered_set<std::string>;

// Knobs a caller (or a test) may change; the defaults are the engine's.
struct ClientOptions {
  // Name resolution; null means the c-ares stub resolver of the system's
  // name servers.
  std::shared_ptr<Resolver> resolver;
  // Null means GetBlacklist().
  IPBlacklist* blacklist = nullptr;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds response_header_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds keep_alive_period = std::chrono::seconds(30);
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  int max_conns_per_host = 64;
  int max_idle_conns = 1024;
  int max_idle_conns_per_host = 64;
  // Read environment proxies from this lookup instead of getenv (tests).
  std::function<std::string(const std::string&)> getenv;
};

// A body read of a download, a probe or a stream that gets no byte for
// the task's read time-out (ReadTimeout) fails with an "i/o timeout", so a
// server that stops sending without closing costs one retry, not a hung
// transfer. A task without a positive read time-out gets this one.
inline constexpr std::chrono::seconds kDefaultBodyReadTimeout{30};
std::chrono::nanoseconds BodyReadTimeout(const config::DownloadConfig& cfg);

// A client whose override targets are the configuration's own TargetIP and
// which never dials an IP of `excluded` (copied at construction).
std::shared_ptr<Client> NewClientWithExcludedIPs(const config::DownloadConfig& cfg, const IPSet& excluded);
// A client dialling the candidates of `override_ip` (IPs and host names,
// comma-separated; empty: normal resolution), with no exclusions.
std::shared_ptr<Client> NewClientWithOverrideIP(const config::DownloadConfig& cfg, std::string_view override_ip);
// Both of the above; also takes options.
std::shared_ptr<Client> NewClient(const config::DownloadConfig& cfg, std::string_view override_targets,
                                  const IPSet& excluded, const ClientOptions& options = {});
// NewClientWithExcludedIPs(cfg, {}) over an HTTP transport shared with every
// other client of the same transport settings (targets, protocol, proxy and
// its credentials, TLS, buffer and read time-out), so that a short exchange
// reuses the kept-alive connection an earlier one left: the URL probe of
// one task after another to the same server dials once. Idle connections
// are few (see SharedTransportLimits); those idle past the limit are closed
// by the next exchange of their transport, and a transport unused that long
// is dropped with its connections by the next call here.
std::shared_ptr<Client> NewClientSharingConnections(const config::DownloadConfig& cfg);

// Closes the idle connections of the transports NewClientSharingConnections
// keeps (at shutdown: they would otherwise stay open for their expiry).
void CloseSharedIdleConnections();
// What NewClientSharingConnections keeps: a handful of transports, each
// with a few idle connections, for half a minute.
struct SharedTransportLimits {
  static constexpr size_t kMaxTransports = 4;
  static constexpr int kMaxIdle = 4;
  static constexpr int kMaxIdlePerHost = 2;
  static constexpr std::chrono::seconds kIdleTimeout{30};
};

// Read and write buffer size of a connection for a write cache of
// `disk_cache_size` bytes: 1/8 of it, within 64 KiB..1 MiB.
std::size_t ConnBufferSize(int64_t disk_cache_size);

// The proxy URL of a task's proxy settings ("%s://%s:%d"), without user
// information; "" when ProxyType is none.
std::string ProxyURLText(const config::DownloadConfig& cfg);

}  // namespace qorv::network
