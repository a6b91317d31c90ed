#include "network/dialer.h"

#include <sys/socket.h>

#include <functional>
#include <optional>

#include "base/logger.h"
#include "network/dial_candidates.h"
#include "network/ip_blacklist.h"
#include "network/transfer_errors.h"
#include "network/url.h"

namespace qorv::network::detail {

Dialer::Dialer(DialerConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.blacklist) cfg_.blacklist = &GetBlacklist();
  if (!cfg_.resolver) cfg_.resolver = NewStubResolver();
}

Result<std::vector<std::string>> Dialer::candidates(const ContextPtr& ctx, const std::string& host,
                                                    bool use_override) const {
  if (use_override && !cfg_.override_targets.empty()) {
    auto lookup = [this](const ContextPtr& c, const std::string& name) { return cfg_.resolver->LookupHost(c, name); };
    auto ips = resolveOverrideCandidates(ctx, cfg_.override_targets, cfg_.protocol, lookup);
    if (!ips) return ips;
    Debugf("[DEBUG][Dial] 覆盖目标: {} -> {} 个候选 IP (来源: {})", host, ips->size(), cfg_.override_targets);
    return ips;
  }
  auto answer = cfg_.resolver->LookupHost(ctx, host);
  if (!answer) return Fail(Wrapf("DNS 解析失败 {}: {}", host, answer.error()));
  if (answer->empty()) return Fail(Errorf("DNS 解析无结果: {}", host));
  auto ips = filterIPsByProtocol(*answer, cfg_.protocol);
  if (ips.empty()) {
    if (cfg_.protocol != "auto") return Fail(Errorf("no {} address for host {}", cfg_.protocol, host));
    ips = *answer;
  }
  Debugf("[DEBUG][DNS] {} -> {} 个候选 IP", host, ips.size());
  return ips;
}

Result<std::unique_ptr<AsioConn>> Dialer::Dial(const ContextPtr& ctx, std::string_view address, bool use_override) const {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto [host, port] = *hp;
  auto ips = candidates(ctx, host, use_override);
  if (!ips) return Fail(ips.error());
  auto allowed = filterExcludedIPs(*ips, cfg_.excluded);
  if (allowed.empty()) return Fail(Wrapf("{}: {}", ErrNoUntriedCandidateIP, host));
  std::vector<std::string> fresh;
  for (const auto& ip : allowed) {
    if (!cfg_.blacklist->IsBlacklisted(ip)) fresh.push_back(ip);
  }
  if (fresh.empty()) {
    Debugf("[DEBUG][Dial] {} 的所有候选 IP 均在黑名单中，回退为尝试所有候选", host);
    fresh = std::move(allowed);
  }
  if (fresh.size() > kMaxDialCandidates) fresh.resize(kMaxDialCandidates);
  return connect(ctx, fresh, port);
}

namespace {

// One candidate's connect attempt.
struct DialAttempt {
  explicit DialAttempt(const Strand& strand) : sock(strand) {}
  std::string ip;
  std::string address;
  tcp::endpoint ep;
  boost::system::error_code setup;  // why it was never started
  tcp::socket sock;
  bool reported = false;
  bool timed_out = false;
  // The error the kernel already held for this socket when the race's
  // winner closed it: a refusal that came in beside the winner's answer.
  boost::system::error_code failed_before_close;
};

// An attempt per candidate with its socket opened (or the reason it
// cannot start), all within one connect time-out; fails when ctx ends.
Result<std::vector<std::unique_ptr<DialAttempt>>> openAttempts(const ContextPtr& ctx, const Strand& strand,
                                                               const std::vector<std::string>& ips,
                                                               const std::string& port, Duration timeout) {
  std::vector<std::unique_ptr<DialAttempt>> attempts;
  const unsigned long port_num = std::strtoul(port.c_str(), nullptr, 10);
  const auto open_deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& ip : ips) {
    auto a = std::make_unique<DialAttempt>(strand);
    a->ip = ip;
    a->address = JoinHostPort(ip, port);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec || port_num > 65535) {
      a->setup = asio::error::invalid_argument;
    } else {
      a->ep = tcp::endpoint(addr, static_cast<unsigned short>(port_num));
      auto left = std::max(Duration::zero(),
                           std::chrono::duration_cast<Duration>(open_deadline - std::chrono::steady_clock::now()));
      a->setup = openSocket(ctx, a->sock, a->ep.protocol(), left);
      if (ctx && ctx->Done()) return Fail(canceledError("dial tcp " + a->address, ctx));
    }
    attempts.push_back(std::move(a));
  }
  return attempts;
}

// The error of a failed attempt; `blameless` when it says nothing about
// the IP (a shortage of descriptors, a cancellation by the race's winner
// or by the caller, whose context `canceled_by` then is).
Error attemptError(const DialAttempt& a, const boost::system::error_code& ec, bool race_over,
                   const ContextPtr& canceled_by, bool* blameless) {
  const std::string op = "dial tcp " + a.address;
  *blameless = false;
  if (IsDescriptorShortage(ec)) {
    // The process is short of descriptors: nothing the IP did.
    *blameless = true;
    return netError(op + ": socket", ec);
  }
  if (a.timed_out) return timeoutError(op);
  if (a.failed_before_close) return netError(op + ": connect", a.failed_before_close);
  if (ec == asio::error::operation_aborted && (race_over || canceled_by)) {
    *blameless = true;
    return canceledError(op, canceled_by);
  }
  return netError(op + ": connect", ec);
}

// One race of connect attempts, touched on the new connection's strand
// only, until runBlocking has returned. The first success wins and closes
// the others (their cancellations are not failures of those IPs); every
// real failure puts its IP on the blacklist.
class ConnectRace {
 public:
  ConnectRace(const ContextPtr& ctx, std::vector<std::unique_ptr<DialAttempt>> attempts, std::string port,
              IPBlacklist* blacklist)
      : ctx_(ctx),
        attempts_(std::move(attempts)),
        port_(std::move(port)),
        blacklist_(blacklist),
        single_(attempts_.size() == 1),
        pending_(attempts_.size() + 1) {}

  // Starts every attempt (on the strand: a winner closes the attempts still
  // connecting, which must not race with their start). `all_reported` is
  // called once, after the last report; the caller it wakes leaves with
  // this race, so that is the race's last use.
  void Start(std::function<void(const boost::system::error_code&, std::size_t)> all_reported) {
    all_reported_ = std::move(all_reported);
    for (size_t i = 0; i < attempts_.size(); ++i) {
      if (attempts_[i]->setup) {
        onConnect(i, attempts_[i]->setup);
        continue;
      }
      attempts_[i]->sock.async_connect(attempts_[i]->ep,
                                       [this, i](const boost::system::error_code& e) { onConnect(i, e); });
    }
    reported();  // the starting loop's own share: no report ends the race before it is done
  }

  // A time-out or the caller's cancellation.
  void Interrupt() {
    if (ctx_ && ctx_->Done()) {
      caller_canceled_ = true;
    } else {
      for (auto& a : attempts_) {
        if (!a->reported) a->timed_out = true;
      }
    }
    closePending();
  }

  // After every attempt has reported: the winner's socket, if one won.
  std::optional<tcp::socket> TakeWinner() {
    if (winner_ < 0) return std::nullopt;
    return std::move(attempts_[static_cast<size_t>(winner_)]->sock);
  }
  // The last failure; empty when no attempt started.
  const Error& LastError() const { return last_err_; }

 private:
  void reported() {
    if (--pending_ == 0) all_reported_({}, 0);
  }

  void closePending() {
    boost::system::error_code ignored;
    for (auto& a : attempts_) {
      if (a->reported) continue;
      // Which attempt reports first is the event loop's choice; one whose
      // connect had already failed is that IP's failure, not a cancellation.
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      if (a->sock.is_open() &&
          ::getsockopt(a->sock.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0) {
        a->failed_before_close = boost::system::error_code(so_error, boost::system::system_category());
      }
      a->sock.close(ignored);
    }
  }

  void onConnect(size_t i, const boost::system::error_code& ec) {
    DialAttempt& a = *attempts_[i];
    a.reported = true;
    if (ec) {
      onFailure(a, ec);
    } else if (winner_ < 0) {
      winner_ = static_cast<int>(i);
      if (!single_) Debugf("[DEBUG][Dial] 并发探测成功，选定 IP: {}:{}", a.ip, port_);
      race_over_ = true;
      closePending();
    } else {
      boost::system::error_code ignored;
      a.sock.close(ignored);
    }
    reported();
  }

  void onFailure(const DialAttempt& a, const boost::system::error_code& ec) {
    bool blameless = false;
    Error err = attemptError(a, ec, race_over_, caller_canceled_ ? ctx_ : nullptr, &blameless);
    if (!blameless) {
      blacklist_->Add(a.ip);
      if (single_) {
        Debugf("[DEBUG][Dial] 唯一 IP {} 连接失败，已加入黑名单: {}", a.ip, err);
      } else {
        Debugf("[DEBUG][Dial] IP 探测失败，加入黑名单: {}，错误: {}", a.ip, err);
      }
    }
    last_err_ = std::move(err);
  }

  // Set at construction.
  const ContextPtr ctx_;
  const std::vector<std::unique_ptr<DialAttempt>> attempts_;
  const std::string port_;
  IPBlacklist* const blacklist_;
  const bool single_;
  // On the strand only.
  size_t pending_;  // attempts yet to report, plus one for the starting loop
  int winner_ = -1;
  bool race_over_ = false;
  bool caller_canceled_ = false;
  Error last_err_;
  std::function<void(const boost::system::error_code&, std::size_t)> all_reported_;
};

}  // namespace

// One connect attempt per candidate, all started at once on the new
// connection's strand (ConnectRace). Returns after every attempt has
// reported.
//
// The sockets are opened first, on this thread: while the process is out
// of descriptors that waits for one (up to the connect time-out), and an
// attempt that still gets none fails with the shortage, which blames no IP.
Result<std::unique_ptr<AsioConn>> Dialer::connect(const ContextPtr& ctx, const std::vector<std::string>& ips,
                                                  const std::string& port) const {
  if (ctx && ctx->Done()) return Fail(canceledError("dial tcp " + JoinHostPort(ips[0], port), ctx));
  auto made = AsioConn::New();
  if (!made) return Fail(Wrapf("dial tcp {}: {}", JoinHostPort(ips[0], port), made.error()));
  std::unique_ptr<AsioConn> conn = std::move(*made);
  const Strand& strand = conn->strand();

  auto prepared = openAttempts(ctx, strand, ips, port, cfg_.connect_timeout);
  if (!prepared) return Fail(prepared.error());
  ConnectRace race(ctx, std::move(*prepared), port, cfg_.blacklist);
  auto r = runBlocking(
      strand, ctx, cfg_.connect_timeout,
      [&](auto done) { asio::post(strand, [&race, done] { race.Start(done); }); },
      [&race] { race.Interrupt(); });
  (void)r;  // every attempt has reported

  if (std::optional<tcp::socket> sock = race.TakeWinner()) {
    tuneSocket(*sock, cfg_.keep_alive);
    conn->Adopt(std::move(*sock));
    return conn;
  }
  const Error& last_err = race.LastError();
  // Cancelled before any attempt started.
  if (!last_err) return Fail(canceledError("dial tcp " + JoinHostPort(ips[0], port), ctx));
  if (ips.size() == 1) return Fail(last_err);
  return Fail(Wrapf("所有 {} 个 IP 并发连接均失败，最后错误: {}", ips.size(), last_err));
}

}  // namespace qorv::network::detail
