#pragma once
// Internal: the connection pool of one HTTP transport. Per host key it
// counts dialling, in-use and idle connections together and makes callers
// wait (cancellably) while a host is at its limit; it keeps idle
// connections for reuse up to a total and a per-host bound, and drops
// those idle for longer than the expiry. Thread-safe; shared (shared_ptr)
// by the transport and every response body that holds a connection.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "network/asio_conn.h"

namespace qorv::network::detail {

struct PoolLimits {
  int max_per_host = 64;
  int max_idle = 1024;
  int max_idle_per_host = 64;
  Duration idle_timeout = std::chrono::seconds(90);
};

class ConnPool {
 public:
  explicit ConnPool(PoolLimits limits);
  ~ConnPool();

  // What Acquire gives: an idle connection (reused) or a new one.
  struct Lease {
    std::unique_ptr<AsioConn> conn;
    bool reused = false;
  };
  using DialFunc = std::function<Result<std::unique_ptr<AsioConn>>()>;

  // Takes an idle connection of `key`, or dials one when the host is below
  // its limit, or waits until either is possible or `ctx` ends.
  Result<Lease> Acquire(const ContextPtr& ctx, const std::string& key, const DialFunc& dial);
  // Hands a connection back: kept idle when `reusable`, closed otherwise.
  // Either way its slot is freed for waiters.
  void Release(const std::string& key, std::unique_ptr<AsioConn> conn, bool reusable);
  void CloseIdle();

  // Counters for tests and diagnostics.
  int Open(const std::string& key) const;
  int Idle() const;

 private:
  struct IdleConn {
    std::unique_ptr<AsioConn> conn;
    std::chrono::steady_clock::time_point since;
  };
  struct Host {
    int open = 0;  // dialling + in use + idle
    std::deque<IdleConn> idle;  // oldest first
  };
  // Moves expired idle connections (and the oldest beyond the total bound)
  // into `out`; the caller closes them after unlocking.
  void evictLocked(std::vector<std::unique_ptr<AsioConn>>& out);

  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Host> hosts_;  // guarded by mu_
  int idle_total_ = 0;                 // guarded by mu_
};

}  // namespace qorv::network::detail
