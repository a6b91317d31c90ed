#include "network/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "network/dial_candidates.h"

namespace qorv::network {

namespace {

// Tries per name server, as the system resolver's "attempts:2".
constexpr int kTriesPerServer = 2;

struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void onAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* st = static_cast<LookupState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && res) {
    for (auto* node = res->nodes; node; node = node->ai_next) {
      char text[INET6_ADDRSTRLEN] = {0};
      if (node->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr, text, sizeof(text));
      } else if (node->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr, text, sizeof(text));
      } else {
        continue;
      }
      st->addrs.emplace_back(text);
    }
  }
  if (res) ares_freeaddrinfo(res);
}

// A pipe whose read end becomes readable when the context is cancelled.
class CancelPipe {
 public:
  CancelPipe() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~CancelPipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int ReadFd() const { return fds_[0]; }
  void Signal() const {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fds_[1], &b, 1);
  }

 private:
  int fds_[2];
};

class StubResolver final : public Resolver {
 public:
  StubResolver(std::string servers, std::chrono::milliseconds timeout)
      : servers_(std::move(servers)), timeout_(timeout) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  }

  Result<std::vector<std::string>> LookupHost(const ContextPtr& ctx, const std::string& host) override {
    if (parseIPLiteral(host)) return std::vector<std::string>{host};
    LookupState st;  // outlives the channel: ares_destroy may still call back
    ares_channel channel = nullptr;
    ares_options opts{};
    opts.timeout = static_cast<int>(timeout_.count());
    opts.tries = kTriesPerServer;
    int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) return Fail(Errorf("lookup {}: {}", host, ares_strerror(rc)));
    struct ChannelGuard {
      ares_channel c;
      ~ChannelGuard() { ares_destroy(c); }
    } guard{channel};
    if (!servers_.empty()) {
      rc = ares_set_servers_ports_csv(channel, servers_.c_str());
      if (rc != ARES_SUCCESS) return Fail(Errorf("lookup {}: bad name servers: {}", host, ares_strerror(rc)));
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, onAddrInfo, &st);

    CancelPipe cancel;
    Context::Registration reg;
    if (ctx) reg = ctx->OnCancel([&cancel] { cancel.Signal(); });
    bool canceled = false;
    while (!st.done) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> pfds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) pfds.push_back({socks[i], ev, 0});
      }
      pfds.push_back({cancel.ReadFd(), POLLIN, 0});
      timeval tv{}, max{1, 0};
      timeval* t = ares_timeout(channel, &max, &tv);
      int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
      int n = ::poll(pfds.data(), pfds.size(), ms);
      if (n < 0 && errno != EINTR) break;
      if (pfds.back().revents) {
        canceled = true;
        ares_cancel(channel);
        break;
      }
      bool any = false;
      for (size_t i = 0; i + 1 < pfds.size(); ++i) {
        if (!pfds[i].revents) continue;
        any = true;
        ares_socket_t r = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t w = (pfds[i].revents & POLLOUT) ? pfds[i].fd : ARES_SOCKET_BAD;
        ares_process_fd(channel, r, w);
      }
      if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    }
    reg.reset();
    if (canceled || (ctx && ctx->Done())) {
      Error cause = ctx && ctx->Err() ? ctx->Err() : ErrCanceled;
      return Fail(Wrapf("lookup {}: operation was canceled: {}", host, cause));
    }
    if (!st.done) return Fail(Errorf("lookup {}: resolver failed", host));
    if (st.status == ARES_ENOTFOUND || st.status == ARES_ENODATA) {
      return Fail(Errorf("lookup {}: no such host", host));
    }
    if (st.status == ARES_ETIMEOUT) {
      return Fail(Error::FromCode(std::make_error_code(std::errc::timed_out), fmt::format("lookup {}: i/o timeout", host)));
    }
    if (st.status != ARES_SUCCESS) return Fail(Errorf("lookup {}: {}", host, ares_strerror(st.status)));
    return st.addrs;
  }

 private:
  std::string servers_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Resolver> NewStubResolver(std::string servers, std::chrono::milliseconds timeout) {
  return std::make_shared<StubResolver>(std::move(servers), timeout);
}

}  // namespace qorv::network
