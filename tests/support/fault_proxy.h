#pragma once
// FaultProxy: a TCP relay on loopback that puts network faults between a
// client and one upstream server (nginx in the download tests). Each
// accepted connection gets one Fault from a plan: a reset, a stall (the
// server stops sending but keeps the socket open), a trickle, a clean close
// in the middle of a body, a delayed answer or a refused connection (a reset
// right after accept). Offsets count the bytes relayed from the server to
// the client on that connection, headers included.
//
// RandomFaults makes a seeded plan: the fault of connection n depends only
// on the seed and n, so a run is repeatable up to the order in which
// concurrent connections arrive.
//
// Threads: one accept thread and one relay thread per connection, all owned
// and joined by the proxy; the destructor ends every stall, trickle and
// delay at once (sockets are shut down under the threads' feet). Stats and
// ReleaseStalls may be called from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorv::testing {

enum class FaultKind {
  kNone,
  kReset,         // RST after `after_bytes`
  kStall,         // nothing more after `after_bytes` for `duration`, then a close
  kTrickle,       // `trickle_rate` bytes per second after `after_bytes`
  kCleanClose,    // FIN after `after_bytes`, as if the body had ended
  kDelayConnect,  // the upstream is reached only after `duration`
  kRefuse,        // RST at once, before any byte
};
inline constexpr int kFaultKinds = 7;
std::string_view ToString(FaultKind kind);

struct Fault {
  FaultKind kind = FaultKind::kNone;
  int64_t after_bytes = 0;
  std::chrono::milliseconds duration{0};
  int64_t trickle_rate = 64 * 1024;
};

// The fault of the n-th accepted connection (from 0). Called on the accept
// thread.
using FaultPlan = std::function<Fault(int index)>;

struct RandomFaultOptions {
  uint64_t seed = 1;
  double rate = 0.3;  // share of connections that get a fault
  std::vector<FaultKind> kinds = {FaultKind::kReset,      FaultKind::kStall,        FaultKind::kTrickle,
                                  FaultKind::kCleanClose, FaultKind::kDelayConnect, FaultKind::kRefuse};
  int64_t max_after_bytes = 8 * 1024 * 1024;  // offsets are drawn from [0, this]
  std::chrono::milliseconds stall{std::chrono::minutes(2)};
  std::chrono::milliseconds max_connect_delay{std::chrono::seconds(2)};
  int64_t trickle_rate = 64 * 1024;
};
FaultPlan RandomFaults(RandomFaultOptions options);

class FaultProxy {
 public:
  struct Stats {
    int connections = 0;
    std::array<int, kFaultKinds> faults{};  // by FaultKind: faults that took effect
    int stalls_now = 0;                     // stalls in progress
    int stalls_run_out = 0;                 // stalls that lasted their whole duration
    int64_t bytes_down = 0;                 // server to client, relayed
    int Count(FaultKind k) const { return faults[static_cast<int>(k)]; }
  };

  // Listens on `listen_ip` (a port chosen by the system) and relays to
  // upstream_ip:upstream_port. A listener that cannot be opened leaves
  // port() at -1 and records a test failure.
  FaultProxy(std::string upstream_ip, int upstream_port, FaultPlan plan, std::string listen_ip = "127.0.0.1");
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // "http://<listen ip>:<port><path>".
  std::string URL(std::string_view path) const;
  Stats GetStats() const;
  // Ends the stalls in progress and every later one at once (their
  // connections close).
  void ReleaseStalls();

 private:
  struct Relay;
  void acceptLoop();
  void relay(Relay& r);
  void reapFinishedLocked();
  // Sleeps up to `d`; false when the proxy stops (or, for `stall`, when
  // stalls are released) first.
  bool wait(std::chrono::milliseconds d, bool stall);
  void count(FaultKind kind);
  void track(int fd);
  void untrack(int fd);

  // Set at construction.
  const std::string upstream_ip_;
  const int upstream_port_;
  const FaultPlan plan_;
  const std::string listen_ip_;
  int listen_fd_ = -1;
  int port_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;          // guarded by mu_
  bool stalls_released_ = false;   // guarded by mu_
  std::set<int> live_fds_;         // guarded by mu_: shut down on stop
  std::list<std::unique_ptr<Relay>> relays_;  // guarded by mu_
  Stats stats_;                    // guarded by mu_
  std::atomic<int64_t> bytes_down_{0};

  std::thread accept_thread_;  // last: started once the rest exists
};

}  // namespace qorv::testing
