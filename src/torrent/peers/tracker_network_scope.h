#pragma once
// TrackerNetworkScope: the connection scope of one engine client's own
// tracker traffic. Every announce of the system's tracker clients runs as
// an operation of the scope, and their pooled connections and UDP sockets
// are registered with it, so that closing the scope cuts everything at
// once: operations in progress (dials, exchanges, reads) are cancelled,
// idle connections and sockets are closed, and every later operation or
// registration fails with ErrNetClosed. The engine adapter makes one per
// engine client (and per failed attempt to build one) and closes it before
// the client itself.
//
// TrackerNetwork is what a tracker client needs of the network: the scope,
// the strict-mode SOCKS5 proxy, the user agent and the name resolver.
//
// Thread-safe: operations, registrations and Close come from any thread.
// The scope's lock is held only for bookkeeping, never while a closer or a
// cancellation runs. Owned by shared_ptr (the engine client and every
// tracker client of it share it).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "torrent/peers/socks5_policy.h"

namespace qorv::network {
class Resolver;
}

namespace qorv::torrent {

// "use of closed network connection": the scope (or the client) is closed.
extern const Error ErrNetClosed;

class TrackerNetworkScope : public std::enable_shared_from_this<TrackerNetworkScope> {
 public:
  static std::shared_ptr<TrackerNetworkScope> New();
  TrackerNetworkScope(const TrackerNetworkScope&) = delete;
  TrackerNetworkScope& operator=(const TrackerNetworkScope&) = delete;

  // One network operation. Its context ends when the parent ends or the
  // scope closes; destroying it leaves the scope.
  class Operation {
   public:
    ~Operation();
    const ContextPtr& ctx() const { return ctx_; }

   private:
    friend class TrackerNetworkScope;
    Operation(std::shared_ptr<TrackerNetworkScope> scope, uint64_t id, ContextPtr ctx);
    std::shared_ptr<TrackerNetworkScope> scope_;
    uint64_t id_;
    ContextPtr ctx_;
  };
  // Fails with ErrNetClosed once the scope is closed. A null parent counts
  // as the background context.
  Result<std::unique_ptr<Operation>> Begin(const ContextPtr& parent);

  // A resource the scope closes: `close` runs once, at the scope's Close,
  // unless the registration was dropped first. It may run concurrently
  // with the resource's own close, so it must be idempotent.
  class Registration {
   public:
    ~Registration();

   private:
    friend class TrackerNetworkScope;
    Registration(std::shared_ptr<TrackerNetworkScope> scope, uint64_t id);
    std::shared_ptr<TrackerNetworkScope> scope_;
    uint64_t id_;
  };
  Result<std::unique_ptr<Registration>> Track(std::function<Status()> close);

  // Closes once: cancels every operation, then runs every closer; joins
  // their failures. Every call (concurrent ones wait) gives that result.
  Status Close();
  bool Closed() const;

  // Operations and registrations alive now (tests).
  size_t Operations() const;
  size_t Registrations() const;

 private:
  TrackerNetworkScope() = default;
  void leave(uint64_t id);
  void untrack(uint64_t id);

  mutable std::mutex mu_;
  bool closed_ = false;                                     // guarded by mu_
  uint64_t next_id_ = 0;                                    // guarded by mu_
  std::map<uint64_t, ContextPtr> operations_;               // guarded by mu_
  std::map<uint64_t, std::function<Status()>> closers_;     // guarded by mu_
  std::once_flag close_once_;
  Error close_err_;  // written once inside close_once_
};

// The network of the system's own tracker clients of one engine client.
struct TrackerNetwork {
  std::shared_ptr<TrackerNetworkScope> scope;  // null: unscoped
  // Strict SOCKS5 mode: every HTTP announce goes through it, names are
  // resolved by the proxy, and UDP trackers are refused.
  std::optional<SOCKS5Proxy> proxy;
  std::string user_agent;
  // Resolves tracker hosts of direct connections (never asked for a
  // tracker in strict mode); set by BuildTrackerNetwork.
  std::shared_ptr<network::Resolver> resolver;
  // The first wait before a UDP request is sent again; each further wait
  // doubles (BEP 15: 15 s, 30 s, 60 s ...).
  Duration udp_retransmit = std::chrono::seconds(15);
  // Ages UDP connection ids.
  std::shared_ptr<Clock> clock;
};

// The user agent of our HTTP announces: libtorrent's own default, the same
// text it would send on its own tracker requests.
std::string DefaultTrackerUserAgent();

// The network for `scope` and the strict-mode proxy (absent: direct). A
// proxy that fails validation is returned as that error.
Result<TrackerNetwork> BuildTrackerNetwork(std::shared_ptr<TrackerNetworkScope> scope,
                                           const std::optional<SOCKS5ProxyConfig>& proxy);

}  // namespace qorv::torrent
