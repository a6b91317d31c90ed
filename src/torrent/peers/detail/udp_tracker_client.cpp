/*
 * Announces to a BEP 15 tracker by running three layers. Announce resolves the host, prepares the
 * socket and marks it in use; exchange decides whether a connect or an announce goes out next;
 * roundTrip sends one datagram and waits for its answer, a timeout, an error or a cancel. Two
 * mutexes split the state: announce_mu_ covers the remembered connection id for the whole
 * announce, while the socket's own mutex is held just briefly, so that Close does not wait for the
 * network.
 */
#include "torrent/peers/detail/udp_tracker_client.h"

#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/resolver.h"
#include "torrent/peers/detail/udp_tracker_protocol.h"

namespace qorv::torrent::detail {

namespace {

namespace asio = boost::asio;

// BEP 15: a connection id may be used until a minute after it arrived.
constexpr auto kConnectionIDLifetime = std::chrono::minutes(1);
// BEP 15 stops doubling the retransmission wait after 8 steps.
constexpr int kMaxRetransmitDoublings = 8;
// Large enough for any datagram.
constexpr size_t kReceiveBuffer = 64 * 1024;

// Keeps both the system's code and ErrTrackerNetwork as causes beside the message text.
Error socketError(std::string_view op, const boost::system::error_code& ec) {
  return Error::Wrap(fmt::format("UDP Tracker {}: {}", op, ec.message()),
                     {Error::FromCode(ec, ec.message()), ErrTrackerNetwork});
}

// The context's cause is added only when it differs from Err(), so the same error is not listed
// twice.
Error canceled(const ContextPtr& ctx) {
  std::vector<Error> causes = {ctx->Err()};
  if (Error cause = ctx->Cause(); cause && cause != ctx->Err()) causes.push_back(cause);
  return Error::Wrap(fmt::format("UDP Tracker announce 中止: {}", ctx->Err()), std::move(causes));
}

}  // namespace

Result<std::unique_ptr<UDPTrackerClient>> UDPTrackerClient::New(const network::URL& endpoint, std::string network,
                                                                const TrackerNetwork& net) {
  auto port = endpoint.Port();
  // A missing port and text without leading digits both end up as 0, which the range check below
  // refuses.
  unsigned long port_num = port.empty() ? 0 : std::strtoul(port.c_str(), nullptr, 10);
  if (port_num == 0 || port_num > 65535) return Fail(Error::New("UDP Tracker URL 缺少有效端口"));
  auto c = std::unique_ptr<UDPTrackerClient>(new UDPTrackerClient());
  c->host_ = endpoint.Hostname();
  c->port_ = static_cast<uint16_t>(port_num);
  c->network_ = std::move(network);
  c->net_ = net;
  // Filling in the defaults here lets resolve and exchange use clock and resolver without a null
  // check.
  if (!c->net_.clock) c->net_.clock = RealClock();
  if (!c->net_.resolver) c->net_.resolver = network::NewStubResolver();
  c->rng_.seed(std::random_device{}());
  if (net.scope) {
    // The closer holds a weak pointer to the Socket alone, not to the client: the registration
    // does not prolong the socket's life, and a closer that gets the lock keeps the Socket alive
    // until it is finished.
    std::weak_ptr<Socket> socket = c->socket_;
    auto reg = net.scope->Track([socket]() -> Status {
      if (auto s = socket.lock()) s->Close();
      return Ok();
    });
    if (!reg) return Fail(reg.error());
    c->scope_registration_ = std::move(*reg);
  }
  return c;
}

UDPTrackerClient::~UDPTrackerClient() { socket_->Close(); }

// The caller holds mu, and no exchange may be using the socket. Resetting the pointer makes a
// second call harmless and tells Announce to open a new socket.
void UDPTrackerClient::Socket::closeLocked() {
  if (!sock) return;
  boost::system::error_code ig;
  sock->close(ig);
  sock.reset();
}

// closed is never cleared, so no later announce gets past its check. With in_use set, the exchange
// is using sock without holding mu; destroying it here would pull it away from that thread, so
// Announce does it afterwards. The exchange itself is not interrupted by this call.
void UDPTrackerClient::Socket::Close() {
  std::lock_guard lock(mu);
  closed = true;
  if (!in_use) closeLocked();
}

Status UDPTrackerClient::Close() {
  socket_->Close();
  return Ok();
}

// Returns the first usable address in the resolver's order; the ones after it are not tried.
Result<UDPTrackerClient::udp::endpoint> UDPTrackerClient::resolve(const ContextPtr& ctx) {
  auto ips = net_.resolver->LookupHost(ctx, host_);
  if (!ips) return Fail(Error::Wrap(fmt::format("UDP Tracker 解析失败: {}", ips.error()), {ips.error(), ErrTrackerNetwork}));
  for (const auto& text : *ips) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(text, ec);
    if (ec) continue;
    // Mapped addresses become plain IPv4 before the family test, so they pass for "udp4" and are
    // refused for "udp6". This also makes the endpoint's protocol select an IPv4 socket.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if ((network_ == "udp4" && !addr.is_v4()) || (network_ == "udp6" && !addr.is_v6())) continue;
    return udp::endpoint(addr, port_);
  }
  return Fail(Error::Wrap(fmt::format("UDP Tracker 没有可用的 {} 地址", network_), {ErrTrackerNetwork}));
}

Result<TrackerAnnounceResponse> UDPTrackerClient::Announce(const ContextPtr& ctx, const AnnounceRequest& req) {
  std::lock_guard announce(announce_mu_);
  std::unique_ptr<TrackerNetworkScope::Operation> op;
  ContextPtr run_ctx = ctx ? ctx : Context::Background();
  // With a scope, the operation's context replaces the caller's for both the lookup and the
  // exchange, and op stays alive until the function returns.
  if (net_.scope) {
    auto begun = net_.scope->Begin(ctx);
    if (!begun) return Fail(begun.error());
    op = std::move(*begun);
    run_ctx = op->ctx();
  }
  auto tracker = resolve(run_ctx);
  if (!tracker) return Fail(tracker.error());
  Socket& s = *socket_;
  {
    std::lock_guard lock(s.mu);
    // Checked after the lookup because Close may have run while it was in progress.
    if (s.closed) return Fail(ErrNetClosed);
    // The host is resolved anew for each announce and may change family; an IPv4 socket cannot
    // serve an IPv6 tracker or the reverse.
    if (s.sock && s.sock->local_endpoint().protocol() != tracker->protocol()) s.closeLocked();
    if (!s.sock) {
      auto sock = std::make_unique<udp::socket>(s.io);
      boost::system::error_code ec;
      sock->open(tracker->protocol(), ec);
      // Port 0 lets the system choose. s.sock is set only after open and bind both succeeded, so a
      // failure leaves it null and the next announce tries again.
      if (!ec) sock->bind(udp::endpoint(tracker->protocol(), 0), ec);
      if (ec) return Fail(socketError("打开套接字失败", ec));
      s.sock = std::move(sock);
    }
    // Set under the same lock as the closed check, so that a Close comes either before both or
    // finds the socket in use.
    s.in_use = true;
  }
  auto result = exchange(run_ctx, *tracker, req);
  {
    // Carries out a Close that arrived during the exchange and could only set the flag.
    std::lock_guard lock(s.mu);
    s.in_use = false;
    if (s.closed) s.closeLocked();
  }
  return result;
}

Result<TrackerAnnounceResponse> UDPTrackerClient::exchange(const ContextPtr& ctx, const udp::endpoint& tracker,
                                                           const AnnounceRequest& req) {
  Duration wait = net_.udp_retransmit;
  // The cap is 256 times the first wait: starting from 15 s, the waits grow 15, 30, 60 and so on
  // up to 3840 s.
  const Duration max_wait = net_.udp_retransmit * (1 << kMaxRetransmitDoublings);
  for (;;) {
    // Decided anew for each send. With a first wait of 15 s, an id received at 0 s serves the
    // announces sent at 0, 15 and 45 s; the next send, at 105 s, finds it too old and connects
    // again. An id is also tied to the endpoint that issued it.
    const bool have_id = connection_id_ && connection_endpoint_ == tracker &&
                         net_.clock->Mono() - connection_id_at_ < kConnectionIDLifetime;
    // Each send has a fresh id, so a late answer to an earlier attempt is normally not taken for
    // this one's.
    const uint32_t tid = rng_();
    const std::string packet = have_id ? EncodeUDPAnnounce(*connection_id_, tid, req) : EncodeUDPConnect(tid);
    auto reply = roundTrip(ctx, tracker, packet, tid, wait);
    if (!reply) return Fail(reply.error());
    if (!*reply) {
      wait = std::min(wait * 2, max_wait);
      continue;
    }
    // Dereferenced unchecked: roundTrip returns only datagrams whose header has already been
    // parsed.
    const auto header = ParseUDPReplyHeader(**reply);
    if (header->action == static_cast<uint32_t>(UDPTrackerAction::kError)) {
      connection_id_.reset();  // a refused id must not be used again
      return Fail(ParseUDPErrorReply(**reply));
    }
    const auto want = have_id ? UDPTrackerAction::kAnnounce : UDPTrackerAction::kConnect;
    if (header->action != static_cast<uint32_t>(want))
      return Fail(Errorf("UDP Tracker 响应的 action {} 不符", header->action));
    // The size of a peer entry follows the address family the exchange ran over.
    if (have_id) return ParseUDPAnnounceReply(**reply, tracker.address().is_v6());
    auto id = ParseUDPConnectReply(**reply);
    if (!id) return Fail(id.error());
    // Remembering the id makes the next pass send the announce. The tracker has answered, so the
    // wait starts over.
    connection_id_ = *id;
    connection_id_at_ = net_.clock->Mono();
    connection_endpoint_ = tracker;
    wait = net_.udp_retransmit;
  }
}

// Receive, timer, cancel and a failed send compete, and the first to matter calls finish. Every
// handler runs on this thread inside run or poll, so the locals they share need no lock.
Result<std::optional<std::string>> UDPTrackerClient::roundTrip(const ContextPtr& ctx, const udp::endpoint& tracker,
                                                               const std::string& packet, uint32_t transaction_id,
                                                               Duration wait) {
  if (ctx->Done()) return Fail(canceled(ctx));
  asio::io_context& io = socket_->io;
  udp::socket& sock = *socket_->sock;
  asio::steady_timer timer(io);
  std::array<char, kReceiveBuffer> buf;
  udp::endpoint from;
  bool done = false, timed_out = false, aborted = false;
  boost::system::error_code err;
  std::optional<std::string> reply;

  auto finish = [&] {
    // Set before cancelling: the handlers that the cancels complete see it and leave the outcome
    // alone, and run returns once they are through.
    done = true;
    timer.cancel();
    sock.cancel();
  };
  // A named std::function, because the handler must start the next receive by calling it again.
  std::function<void()> receive = [&] {
    sock.async_receive_from(asio::buffer(buf), from, [&](const boost::system::error_code& ec, size_t n) {
      if (done) return;
      if (ec) {
        err = ec;
        return finish();
      }
      auto h = ParseUDPReplyHeader(std::string_view(buf.data(), n));
      if (from == tracker && h && h->transaction_id == transaction_id) {
        reply.emplace(buf.data(), n);
        return finish();
      }
      receive();  // not ours: keep waiting
    });
  };
  // A context that ran out of work stays stopped, and without a restart run would return at once.
  io.restart();
  sock.async_send_to(asio::buffer(packet), tracker, [&](const boost::system::error_code& ec, size_t) {
    if (ec && !done) {
      err = ec;
      finish();
    }
  });
  receive();
  timer.expires_after(wait);
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec && !done) {
      timed_out = true;
      finish();
    }
  });
  {
    auto reg = ctx->OnCancel([&] {
      // Cancellation may come from another thread, so the callback touches neither timer nor
      // socket and posts the work to the thread in run.
      asio::post(io, [&] {
        if (!done) {
          aborted = true;
          finish();
        }
      });
    });
    io.run();
  }
  // A leftover abort refers to this frame's variables, so it must run before the function returns;
  // it finds done set and changes nothing.
  io.restart();
  io.poll();  // an abort posted after the loop ran dry

  // At most one of aborted, err and timed_out is set, since each is written only while done is
  // still false.
  if (aborted) return Fail(canceled(ctx));
  if (err) return Fail(socketError("收发失败", err));
  if (timed_out) return std::optional<std::string>();
  return reply;
}

}  // namespace qorv::torrent::detail
