/*
 * Copies bytes between a client and the upstream server and breaks chosen connections at a chosen
 * point. acceptLoop asks the plan for a fault and starts a thread that runs relay, where one poll
 * loop serves both directions and counts the bytes sent down until the fault is due. Sockets are
 * registered in live_fds_ while in use, so the destructor can shut them down and wake threads
 * blocked on them; cv_ does the same for threads that are waiting. mu_ covers the shared state,
 * except for the atomic byte counter.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace qorv::testing {

namespace {

// One read of a relay: large enough that the proxy keeps up with nginx on
// loopback.
constexpr size_t kRelayBuffer = 256 * 1024;
// A trickle sends this many slices a second.
constexpr int kTrickleSlicesPerSecond = 10;
// How often a stall looks whether the client has gone.
constexpr int kStallPollMs = 50;

// Repeats send until all n bytes are out, because a socket may take only part of them.
// MSG_NOSIGNAL turns a closed peer into a false return; without it SIGPIPE could end the test
// process.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Closing with a zero linger time sends RST instead of FIN.
void setResetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// Returns a connected socket that the caller must close, or -1 with nothing left open. The address
// has to be IPv4 in dotted form.
int connectTo(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Kinds that wait for a byte offset. For the others relay starts as already triggered, so its
// offset code is not used.
bool hasAfterBytes(FaultKind k) {
  return k == FaultKind::kReset || k == FaultKind::kStall || k == FaultKind::kTrickle ||
         k == FaultKind::kCleanClose;
}

}  // namespace

std::string_view ToString(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNone: return "none";
    case FaultKind::kReset: return "reset";
    case FaultKind::kStall: return "stall";
    case FaultKind::kTrickle: return "trickle";
    case FaultKind::kCleanClose: return "clean-close";
    case FaultKind::kDelayConnect: return "delayed-connect";
    case FaultKind::kRefuse: return "refused";
  }
  return "?";
}

FaultPlan RandomFaults(RandomFaultOptions o) {
  // The options are captured by value, so the plan stays usable after this call has returned.
  return [o](int index) {
    // Seeded per connection, so the plan of connection n does not depend on
    // how many draws earlier connections took.
    std::seed_seq seq{o.seed, static_cast<uint64_t>(index)};
    std::mt19937_64 rng(seq);
    Fault f;
    // The draw lies in [0, 1): a rate of 0 gives no faults and a rate of 1 gives one to each
    // connection. The empty list is tested first because size() - 1 would wrap around in the next
    // draw.
    if (o.kinds.empty() || std::uniform_real_distribution<double>(0, 1)(rng) >= o.rate) return f;
    f.kind = o.kinds[std::uniform_int_distribution<size_t>(0, o.kinds.size() - 1)(rng)];
    f.after_bytes = std::uniform_int_distribution<int64_t>(0, o.max_after_bytes)(rng);
    f.trickle_rate = o.trickle_rate;
    if (f.kind == FaultKind::kStall) f.duration = o.stall;
    if (f.kind == FaultKind::kDelayConnect) {
      f.duration = std::chrono::milliseconds(
          std::uniform_int_distribution<int64_t>(0, o.max_connect_delay.count())(rng));
    }
    return f;
  };
}

// State of one connection. It is held by pointer in relays_, so its address stays fixed while the
// thread uses it. The thread sets `done` as its last step, which tells acceptLoop that joining
// will not block for long.
struct FaultProxy::Relay {
  int client_fd = -1;
  Fault fault;
  std::thread thread;
  std::atomic<bool> done{false};
};

FaultProxy::FaultProxy(std::string upstream_ip, int upstream_port, FaultPlan plan, std::string listen_ip)
    : upstream_ip_(std::move(upstream_ip)),
      upstream_port_(upstream_port),
      plan_(plan ? std::move(plan) : FaultPlan([](int) { return Fault{}; })),
      listen_ip_(std::move(listen_ip)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname then writes the chosen port back into addr.
  addr.sin_port = 0;
  ::inet_pton(AF_INET, listen_ip_.c_str(), &addr.sin_addr);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 1024) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "fault proxy could not listen on " << listen_ip_ << ": " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started only after the listener and port_ are ready. On the failure path it stays unstarted,
  // which the destructor handles through joinable().
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The flag and the shutdowns come first so blocked threads return, then the
// accept thread is joined so no relay can be added. The list is moved out and joined without mu_,
// because ending relays take mu_ in untrack. The listener is closed last, when no thread can still
// use its number.
FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Relay>> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  for (auto& r : relays) r->thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FaultProxy::URL(std::string_view path) const {
  return "http://" + listen_ip_ + ":" + std::to_string(port_) + std::string(path);
}

FaultProxy::Stats FaultProxy::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.bytes_down = bytes_down_.load();
  return s;
}

void FaultProxy::ReleaseStalls() {
  {
    std::lock_guard lock(mu_);
    stalls_released_ = true;
  }
  cv_.notify_all();
}

void FaultProxy::count(FaultKind kind) {
  std::lock_guard lock(mu_);
  ++stats_.faults[static_cast<int>(kind)];
}

// The destructor may already have gone through live_fds_; a socket registered after that is shut
// down here, or its relay could block the join.
void FaultProxy::track(int fd) {
  std::lock_guard lock(mu_);
  live_fds_.insert(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

// Erasing and closing happen under one lock. Otherwise the system could reuse the number in
// between, and the destructor could shut down an unrelated socket.
void FaultProxy::untrack(int fd) {
  std::lock_guard lock(mu_);
  live_fds_.erase(fd);
  ::close(fd);
}

// wait_for returns the predicate's value, so the negation is true when the full time passed
// undisturbed. With a zero duration this only checks the flags.
bool FaultProxy::wait(std::chrono::milliseconds d, bool stall) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_ || (stall && stalls_released_); });
}

// Needs mu_ held. Joining under the lock cannot deadlock, since a thread that has set `done` takes
// no more locks.
void FaultProxy::reapFinishedLocked() {
  for (auto it = relays_.begin(); it != relays_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();  // the thread has only its return left
      it = relays_.erase(it);
    } else {
      ++it;
    }
  }
}

void FaultProxy::acceptLoop() {
  for (int index = 0;; ++index) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto r = std::make_unique<Relay>();
    r->client_fd = fd;
    // Called before mu_ is taken, so a plan may use GetStats without deadlock.
    r->fault = plan_(index);
    // Checking stopping_ and registering the socket share one lock: either the destructor finds
    // the socket in live_fds_ or it is closed here.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    reapFinishedLocked();
    ++stats_.connections;
    live_fds_.insert(fd);
    Relay& ref = *r;
    relays_.push_back(std::move(r));
    ref.thread = std::thread([this, &ref] {
      relay(ref);
      ref.done.store(true);
    });
  }
}

// Owns the client socket and, once connected, the upstream one; each way out must untrack what was
// opened.
void FaultProxy::relay(Relay& r) {
  const Fault& f = r.fault;
  const int client = r.client_fd;
  if (f.kind == FaultKind::kRefuse) {
    count(f.kind);
    setResetOnClose(client);
    untrack(client);
    return;
  }
  if (f.kind == FaultKind::kDelayConnect) {
    count(f.kind);
    if (!wait(f.duration, false)) {
      untrack(client);
      return;
    }
  }
  const int up = connectTo(upstream_ip_, upstream_port_);
  if (up < 0) {
    untrack(client);
    return;
  }
  track(up);
  auto finish = [&](bool reset) {
    if (reset) setResetOnClose(client);
    untrack(client);
    untrack(up);
  };

  std::vector<char> buf(kRelayBuffer);
  int64_t down = 0;
  bool triggered = !hasAfterBytes(f.kind);
  bool trickling = false;
  // At the default rate a slice is 65536 / 10 = 6553 bytes. Rates below 10 still give 1, so the
  // read size does not become zero.
  const size_t slice = static_cast<size_t>(std::max<int64_t>(1, f.trickle_rate / kTrickleSlicesPerSecond));
  while (true) {
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Errors and hang-ups also set revents; recv then returns 0 or less and the relay ends.
    if (fds[0].revents) {
      ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0 || !sendAll(up, buf.data(), static_cast<size_t>(n))) break;
    }
    if (!fds[1].revents) continue;
    size_t want = trickling ? slice : buf.size();
    // Caps the read so the fault falls on the exact byte: with after_bytes 300000, a full first
    // read of 262144 leaves at most 37856 for the next.
    if (!triggered) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), f.after_bytes - down));
    // An offset of 0 leaves nothing to read, and recv with length 0 would look like the end of the
    // stream.
    if (want > 0) {
      ssize_t n = ::recv(up, buf.data(), want, 0);
      if (n <= 0) {
        ::shutdown(client, SHUT_WR);  // the server ended: so does the client's stream
        break;
      }
      if (!sendAll(client, buf.data(), static_cast<size_t>(n))) break;
      down += n;
      bytes_down_.fetch_add(n);
      if (trickling && !wait(std::chrono::milliseconds(1000 / kTrickleSlicesPerSecond), false)) break;
    }
    if (triggered || down < f.after_bytes) continue;
    triggered = true;
    count(f.kind);
    switch (f.kind) {
      case FaultKind::kReset:
        finish(true);
        return;
      case FaultKind::kCleanClose:
        ::shutdown(client, SHUT_WR);
        finish(false);
        return;
      case FaultKind::kStall: {
        {
          std::lock_guard lock(mu_);
          ++stats_.stalls_now;
        }
        const auto until = std::chrono::steady_clock::now() + f.duration;
        bool ran_out = true;
        while (std::chrono::steady_clock::now() < until) {
          // A zero wait notices a stop or a release on each round, about every 50 ms while the
          // client is quiet.
          if (!wait(std::chrono::milliseconds(0), true)) {
            ran_out = false;
            break;
          }
          pollfd p{client, POLLIN, 0};
          if (::poll(&p, 1, kStallPollMs) > 0) {
            // Whatever the client sends is dropped; its close ends the stall.
            ssize_t n = ::recv(client, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
              ran_out = false;
              break;
            }
          }
        }
        {
          std::lock_guard lock(mu_);
          --stats_.stalls_now;
          if (ran_out) ++stats_.stalls_run_out;
        }
        finish(false);
        return;
      }
      // Stays in the loop: later reads take one slice and then pause 100 ms.
      case FaultKind::kTrickle:
        trickling = true;
        break;
      default:
        break;
    }
  }
  finish(false);
}

}  // namespace qorv::testing
