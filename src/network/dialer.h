#pragma once
// Internal: the failover dial function of a client. Turns "host:port" into
// a TCP connection: override targets or DNS candidates, address-family
// filter, exclusions, the IP blacklist (with fall-back to all candidates),
// at most ten candidates, and a race when more than one is left.
//
// Constant after construction and safe for concurrent Dial calls; each
// call blocks the requesting thread while its attempts run on the strand of
// the connection it creates (on the process's shared I/O loops).

#include <memory>
#include <string>
#include <unordered_set>

#include "network/asio_conn.h"
#include "network/resolver.h"

namespace qorv::network {
class IPBlacklist;
}

namespace qorv::network::detail {

// At most this many candidates are raced, so a name with many dead
// addresses costs no more than its fastest live one.
inline constexpr size_t kMaxDialCandidates = 10;

struct DialerConfig {
  std::string override_targets;
  std::unordered_set<std::string> excluded;
  std::string protocol = "auto";
  std::shared_ptr<Resolver> resolver;
  IPBlacklist* blacklist = nullptr;
  Duration connect_timeout = std::chrono::seconds(10);
  Duration keep_alive = std::chrono::seconds(30);
};

class Dialer {
 public:
  explicit Dialer(DialerConfig cfg);

  // Connects to `address` ("host:port"). Override targets replace the host
  // only when `use_override` is set (not for the connection to a proxy).
  Result<std::unique_ptr<AsioConn>> Dial(const ContextPtr& ctx, std::string_view address, bool use_override = true) const;

 private:
  Result<std::vector<std::string>> candidates(const ContextPtr& ctx, const std::string& host, bool use_override) const;
  Result<std::unique_ptr<AsioConn>> connect(const ContextPtr& ctx, const std::vector<std::string>& ips,
                                            const std::string& port) const;

  DialerConfig cfg_;
};

}  // namespace qorv::network::detail
