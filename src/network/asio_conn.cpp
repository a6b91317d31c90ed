/*
 * Carries out TCP and TLS I/O for callers that block, on top of Asio's asynchronous operations.
 * DialTCP and the listener's Accept each make an AsioConn first, connect or accept a socket on
 * that connection's strand, and hand it over through Adopt; for TLS, StartTLS and then Handshake
 * must follow before data moves. Read and Write first try the descriptor directly on a plain
 * stream and go through Run only for what that leaves undone. Failures are turned into Error
 * values that keep the system code, and broken_ records that the stream is unfit for reuse. A
 * shortage of descriptors is waited out with growing pauses rather than reported at once.
 */
#include "network/asio_conn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "network/url.h"

namespace qorv::network {

const Error ErrEOF = Error::New(ErrorCode::kEndOfStream, "EOF");
const Error ErrUnexpectedEOF = Error::New(ErrorCode::kUnexpectedEnd, "unexpected EOF");

namespace detail {

// The named conditions are tested before the errno mapping because operation_aborted and timed_out
// are themselves system errnos and would otherwise be classed by number. End of stream and a
// truncated TLS stream belong to Asio's own categories, where the value is no errno; other codes
// from such categories end as kUnspecified.
ErrorCode ErrorCodeOfLibrary(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return ErrorCode::kEndOfStream;
  if (ec == asio::ssl::error::stream_truncated) return ErrorCode::kUnexpectedEnd;
  if (ec == asio::error::operation_aborted) return ErrorCode::kCanceled;
  if (ec == asio::error::timed_out) return ErrorCode::kTimedOut;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return ErrorCodeOfErrno(ec.value());
  }
  return ErrorCode::kUnspecified;
}

Error netError(std::string_view op, const boost::system::error_code& ec) {
  std::error_code code = ec;
  // Rebuilt on the standard system category, so that callers can compare the code with std::errc
  // values.
  if (ec.category() == boost::system::system_category()) code = std::error_code(ec.value(), std::system_category());
  return Error::FromCode(code, ErrorCodeOfLibrary(ec), fmt::format("{}: {}", op, ec.message()));
}

Error timeoutError(std::string_view op) {
  return Error::FromCode(std::make_error_code(std::errc::timed_out), fmt::format("{}: i/o timeout", op));
}

Error canceledError(std::string_view op, const ContextPtr& ctx) {
  // A context that carries its own error passes it on as the cause; a null context, or one without
  // an error yet, falls back to ErrCanceled.
  Error cause = ctx && ctx->Err() ? ctx->Err() : ErrCanceled;
  return Wrapf("{}: operation was canceled: {}", op, cause);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 peer seen through an IPv6 socket appears as ::ffff:a.b.c.d; it is shown as plain
  // a.b.c.d, so one peer has one text whichever socket family it came through.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return JoinHostPort(addr.to_string(), std::to_string(ep.port()));
}

// Option errors are ignored: the connection works without these settings, only less promptly. A
// keep_alive of zero or less sets no-delay alone.
void tuneSocket(tcp::socket& s, Duration keep_alive) {
  boost::system::error_code ig;
  s.set_option(tcp::no_delay(true), ig);
  if (keep_alive <= Duration::zero()) return;
  s.set_option(asio::socket_base::keep_alive(true), ig);
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count());
  // The kernel takes whole seconds and refuses 0, so 500 ms, which the cast truncates to 0,
  // becomes 1 s; 1500 ms also becomes 1 s.
  if (secs < 1) secs = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

int socketCeiling() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return INT_MAX;
  const auto soft = static_cast<int64_t>(lim.rlim_cur);
  // A soft limit of 1024 reserves 128 and gives a ceiling of 896. With 64, an eighth is only 8, so
  // 16 are reserved and 48 remain; with 4096 the reserve stops at 256 and 3840 remain. A limit
  // below the reserve still gives 1, not a negative number.
  const int64_t reserve = std::clamp<int64_t>(soft / 8, 16, 256);
  return static_cast<int>(std::clamp<int64_t>(soft - reserve, 1, INT_MAX));
}

// Tries at least once, even with a max_wait of zero. The pauses run 5, 10, 20, 40, 80, 160 and
// then 250 ms, the last one cut to the time left. An error other than a shortage returns at once,
// since waiting would not cure it.
boost::system::error_code openSocket(const ContextPtr& ctx, tcp::socket& sock, const tcp& protocol, Duration max_wait) {
  // A shortage passes as other connections close: the first waits are
  // short, so a socket freed a moment later is taken at once.
  constexpr Duration kFirstWait = std::chrono::milliseconds(5);
  constexpr Duration kLongestWait = std::chrono::milliseconds(250);
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  Duration wait = kFirstWait;
  for (;;) {
    boost::system::error_code ec;
    sock.open(protocol, ec);
    // The kernel hands out the lowest free descriptor: one at the ceiling
    // or above means the table is full below it, and the last few are
    // left to the files of the downloads.
    if (!ec && sock.native_handle() >= socketCeiling()) {
      // The descriptor is given back before the wait, and the result of close is overwritten by
      // EMFILE, so the loop treats the reserve being reached like a table that is really full.
      sock.close(ec);
      ec = boost::system::error_code(EMFILE, boost::system::system_category());
    }
    if (!IsDescriptorShortage(ec)) return ec;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return ec;
    const Duration nap = std::min<Duration>(wait, std::chrono::duration_cast<Duration>(left));
    // WaitFor gives true when the context ended during the pause; without a context the thread
    // just sleeps and the comma expression yields false.
    if (ctx ? ctx->WaitFor(nap) : (std::this_thread::sleep_for(nap), false)) return asio::error::operation_aborted;
    wait = std::min(wait * 2, kLongestWait);
  }
}

// The initialisers depend on one another in the order the members are declared: the loop comes
// from loops_, the strand from the loop, the socket from the strand. Reordering the declarations
// in the class would use members before they are built.
AsioConn::AsioConn(std::shared_ptr<IOLoops> loops)
    : loops_(std::move(loops)), io_(loops_->Pick()), strand_(asio::make_strand(io_)), socket_(strand_) {}

AsioConn::AsioConn() : AsioConn([] {
  auto loops = ProcessLoops();
  if (!loops) throw std::system_error(loops.error().SystemCode(), loops.error().Message());
  return std::move(*loops);
}()) {}

AsioConn::~AsioConn() { Close(); }

Result<std::unique_ptr<AsioConn>> AsioConn::New() {
  auto loops = ProcessLoops();
  if (!loops) return Fail(loops.error());
  return std::make_unique<AsioConn>(std::move(*loops));
}

// Takes ownership of the descriptor, so s must have no operation pending. A socket already on this
// strand, as from DialTCP and Accept, is simply moved. A failure is not returned: the address
// texts are then left as they were.
void AsioConn::Adopt(tcp::socket s) {
  if (s.get_executor() == socket_.get_executor()) {
    socket_ = std::move(s);
  } else {
    // Bind it to the strand: the same descriptor, registered anew.
    boost::system::error_code ec;
    // The family has to be read before release, because afterwards s no longer has a descriptor to
    // ask, and assign needs it.
    const bool v6 = s.is_open() && s.local_endpoint(ec).protocol() == tcp::v6();
    auto fd = s.release(ec);
    socket_ = tcp::socket(strand_);
    if (!ec) socket_.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  }
  boost::system::error_code ec;
  auto rep = socket_.remote_endpoint(ec);
  // The addresses are kept as text because the socket can't give them once it is closed, while
  // error messages and RemoteAddress still need them.
  if (!ec) remote_ = endpointText(rep);
  auto lep = socket_.local_endpoint(ec);
  if (!ec) local_ = endpointText(lep);
}

// The TLS stream refers to socket_ instead of owning it, so abortIo and Close act on the same
// descriptor with or without TLS. The caller keeps its own reference to ctx.
void AsioConn::StartTLS(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);  // the asio context below takes over this reference
  ssl_ctx_ = std::make_unique<asio::ssl::context>(ctx);
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *ssl_ctx_);
}

SSL* AsioConn::ssl() { return tls_ ? tls_->native_handle() : nullptr; }

std::string AsioConn::opName(std::string_view verb) const {
  return fmt::format("{} tcp {}->{}", verb, local_, remote_);
}

// StartTLS must have run, since tls_ is used unchecked. Cancellation and time-out are looked at
// before the plain error, because an aborted handshake also ends with an error code that would
// hide the reason.
Status AsioConn::Handshake(const ContextPtr& ctx, Duration timeout) {
  auto r = Run(ctx, timeout, Abort::kShutdown, [&](auto done) {
    tls_->async_handshake(asio::ssl::stream_base::client,
                          [done](const boost::system::error_code& ec) mutable { done(ec, 0); });
  });
  if (r.canceled) return Fail(canceledError("tls handshake", ctx));
  if (r.timed_out) return Fail(timeoutError("tls handshake"));
  if (r.ec) return Fail(netError("tls handshake", r.ec));
  return Ok();
}

std::string AsioConn::NegotiatedALPN() {
  if (!tls_) return {};
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(tls_->native_handle(), &proto, &len);
  // The protocol name is not null-terminated, so its length has to be passed along.
  return proto ? std::string(reinterpret_cast<const char*>(proto), len) : std::string();
}

void AsioConn::abortIo(Abort how) {
  boost::system::error_code ig;
  if (how == Abort::kShutdown) socket_.shutdown(tcp::socket::shutdown_both, ig);
  socket_.cancel(ig);
}

ReadResult AsioConn::Read(const ContextPtr& ctx, std::span<char> buf, Duration timeout) {
  if (closed_) return {0, Error::New(opName("read") + ": use of closed network connection")};
  // Must come before the recv below: a receive of zero bytes returns 0, which would be taken for
  // the end of the stream.
  if (buf.empty()) return {};
  // Under TLS the descriptor holds encrypted records, which only the TLS stream may consume. A
  // context that has already ended is left to Run, which reports the cancellation.
  if (!tls_ && !(ctx && ctx->Done())) {
    // Bytes already waiting are taken at once: a busy transfer finds them
    // there on most reads, and going through the loop would cost a timer
    // and an epoll round for each.
    ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) {
      broken_ = true;
      return {0, ErrEOF};
    }
    // Nothing waiting, or a signal, is no failure: control falls through to the loop, which waits
    // for data. Other errnos mark the stream as broken.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      broken_ = true;
      return {0, netError(opName("read"), boost::system::error_code(errno, boost::system::system_category()))};
    }
  }
  // Run sets broken_ on any error, a time-out included, so the earlier value is kept to be put
  // back when the stream turns out to be intact.
  const bool was_broken = broken_;
  auto r = Run(ctx, timeout, tls_ ? Abort::kShutdown : Abort::kCancel, [&](auto done) {
    if (tls_) tls_->async_read_some(asio::buffer(buf.data(), buf.size()), done);
    else socket_.async_read_some(asio::buffer(buf.data(), buf.size()), done);
  });
  if (!r.ec) return {r.n, {}};
  if (r.canceled) return {r.n, canceledError(opName("read"), ctx)};
  if (r.timed_out) {
    // A plain stream whose wait ran out before a byte came is intact: the
    // caller may look again (a TLS record may have been cut, so not TLS).
    if (!tls_ && r.n == 0) broken_ = was_broken;
    return {r.n, timeoutError(opName("read"))};
  }
  // A TLS stream cut without its closing alert gives the same ErrEOF as an orderly end; the result
  // does not tell the two apart.
  if (r.ec == asio::error::eof || r.ec == asio::ssl::error::stream_truncated) return {r.n, ErrEOF};
  return {r.n, netError(opName("read"), r.ec)};
}

// Succeeds only when all of data has gone out. A failure does not say how much was sent, and it
// leaves the connection marked as broken, since the peer may hold part of the message.
Status AsioConn::Write(const ContextPtr& ctx, std::string_view data, Duration timeout) {
  if (closed_) return Fail(Error::New(opName("write") + ": use of closed network connection"));
  if (!tls_ && !(ctx && ctx->Done())) {
    // What the socket buffer takes at once needs no loop round: a request
    // head almost always fits whole. The loop writes only the rest.
    ssize_t n = ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // If 4,000 of 10,000 bytes are taken here, the loop sends the remaining 6,000. Empty data
      // returns Ok without reaching the loop.
      data.remove_prefix(static_cast<size_t>(n));
      if (data.empty()) return Ok();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      broken_ = true;
      return Fail(netError(opName("write"), boost::system::error_code(errno, boost::system::system_category())));
    }
  }
  // The buffer is not copied: it stays valid because Run holds this thread until the operation has
  // ended.
  auto r = Run(ctx, timeout, Abort::kShutdown, [&](auto done) {
    if (tls_) asio::async_write(*tls_, asio::buffer(data.data(), data.size()), done);
    else asio::async_write(socket_, asio::buffer(data.data(), data.size()), done);
  });
  if (!r.ec) return Ok();
  if (r.canceled) return Fail(canceledError(opName("write"), ctx));
  if (r.timed_out) return Fail(timeoutError(opName("write")));
  return Fail(netError(opName("write"), r.ec));
}

// May be called repeatedly, as the destructor calls it again. No TLS closing alert is sent; the
// descriptor is just closed.
void AsioConn::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ig;
  socket_.close(ig);
}

bool AsioConn::PeerGone() {
  if (Broken() || !socket_.is_open()) return true;
  char byte;
  // Peeking leaves a byte in place. A result of 0 means the peer closed, 1 means unrequested
  // bytes, and both count as gone; only "would block" shows a quiet, open connection. On TLS, any
  // waiting record counts as such bytes.
  ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  return true;
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
using detail::tcp;

// Descriptors short at a dial or an accept are waited for this long.
constexpr Conn::Duration kDescriptorWait = std::chrono::seconds(10);

// Accepts on a strand of its own, while each accepted connection gets a strand from the same set
// of loops. Open must succeed before Accept is used, since it opens the acceptor and sets the
// address named in errors.
class AsioListener final : public Listener {
 public:
  explicit AsioListener(std::shared_ptr<detail::IOLoops> loops)
      : loops_(std::move(loops)), strand_(asio::make_strand(loops_->Pick())), acceptor_(strand_) {}
  Status Open(std::string_view ip, int port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(ip), ec);
    if (ec) return Fail(Errorf("listen tcp {}: invalid IP", ip));
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    // Set before bind, where it takes effect: a restarted program can then bind the port while old
    // connections linger in TIME_WAIT.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(detail::netError(fmt::format("listen tcp {}", detail::endpointText(ep)), ec));
    // Read back from the socket, so a request for port 0 shows the port the kernel chose.
    address_ = detail::endpointText(acceptor_.local_endpoint(ec));
    return Ok();
  }
  Result<std::unique_ptr<Conn>> Accept(const ContextPtr& ctx, Conn::Duration timeout) override {
    std::string op = "accept tcp " + address_;
    auto conn = std::make_unique<detail::AsioConn>(loops_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Conn::Duration descriptor_wait = std::chrono::milliseconds(5);
    for (;;) {
      // Created on the connection's strand, so Adopt can move it without registering the
      // descriptor anew. Each round starts with a fresh socket, while conn is kept across retries.
      tcp::socket peer(conn->strand());
      auto left = deadline - std::chrono::steady_clock::now();
      // A used-up limit has to end here, because a zero or negative duration handed on would read
      // as no limit.
      if (timeout > Conn::Duration::zero() && left <= Conn::Duration::zero()) return Fail(detail::timeoutError(op));
      auto r = detail::runBlocking(
          strand_, ctx, timeout > Conn::Duration::zero() ? Conn::Duration(left) : Conn::Duration::zero(),
          [&](auto done) {
            acceptor_.async_accept(peer, [done](const boost::system::error_code& ec) mutable { done(ec, 0); });
          },
          [this] {
            boost::system::error_code ig;
            acceptor_.cancel(ig);
          });
      if (r.canceled) return Fail(detail::canceledError(op, ctx));
      if (r.timed_out) return Fail(detail::timeoutError(op));
      if (detail::IsDescriptorShortage(r.ec)) {
        // The connection waits in the backlog until a descriptor is free.
        if (ctx && ctx->WaitFor(descriptor_wait)) return Fail(detail::canceledError(op, ctx));
        if (!ctx) std::this_thread::sleep_for(descriptor_wait);
        descriptor_wait = std::min<Conn::Duration>(descriptor_wait * 2, std::chrono::milliseconds(250));
        // Without a timeout the shortage is retried until the context ends or another result
        // comes. With one, passing the deadline reports the shortage itself rather than a
        // time-out, so the cause stays visible.
        if (timeout <= Conn::Duration::zero() || deadline - std::chrono::steady_clock::now() > Conn::Duration::zero())
          continue;
        return Fail(detail::netError(op, r.ec));
      }
      if (r.ec) return Fail(detail::netError(op, r.ec));
      conn->Adopt(std::move(peer));
      return std::unique_ptr<Conn>(std::move(conn));
    }
  }
  std::string Address() const override { return address_; }
  void Close() override {
    boost::system::error_code ig;
    acceptor_.close(ig);
  }

 private:
  std::shared_ptr<detail::IOLoops> loops_;
  detail::Strand strand_;
  tcp::acceptor acceptor_;
  std::string address_;
};

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view ip, int port) {
  auto loops = detail::ProcessLoops();
  if (!loops) return Fail(Wrapf("listen tcp {}: {}", JoinHostPort(ip, std::to_string(port)), loops.error()));
  auto l = std::make_unique<AsioListener>(std::move(*loops));
  if (auto st = l->Open(ip, port); !st) return Fail(st.error());
  return std::unique_ptr<Listener>(std::move(l));
}

// One timeout covers the lookup and the connects together: with 30 s, a lookup of 5 s and a
// refused first address after 10 s leave 15 s for the next. Zero or less means no limit.
Result<std::unique_ptr<Conn>> DialTCP(const ContextPtr& ctx, std::string_view network, std::string_view host,
                                      std::string_view port, Conn::Duration timeout) {
  std::string address = JoinHostPort(host, port);
  std::string op = fmt::format("dial tcp {}", address);
  auto made = detail::AsioConn::New();
  if (!made) return Fail(Wrapf("{}: {}", op, made.error()));
  auto conn = std::move(*made);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining = [&] {
    if (timeout <= Conn::Duration::zero()) return Conn::Duration::zero();
    auto left = deadline - std::chrono::steady_clock::now();
    // A spent budget gives the smallest positive duration, not zero, which would mean waiting
    // without limit.
    return left > Conn::Duration::zero() ? Conn::Duration(left) : Conn::Duration(1);
  };
  tcp::resolver resolver(conn->strand());
  tcp::resolver::results_type results;
  auto r = detail::runBlocking(
      conn->strand(), ctx, remaining(),
      [&](auto done) {
        resolver.async_resolve(std::string(host), std::string(port),
                               [done, &results](const boost::system::error_code& ec, tcp::resolver::results_type res) mutable {
                                 // Written by the handler and read only after runBlocking has
                                 // returned, so results needs no lock.
                                 results = std::move(res);
                                 done(ec, 0);
                               });
      },
      [&] { resolver.cancel(); });
  if (r.canceled) return Fail(detail::canceledError(op, ctx));
  if (r.timed_out) return Fail(detail::timeoutError(op));
  if (r.ec) return Fail(detail::netError(fmt::format("dial tcp: lookup {}", host), r.ec));
  std::vector<tcp::endpoint> eps;
  for (const auto& e : results) {
    auto a = e.endpoint().address();
    // Only "tcp4" and "tcp6" filter; another network name keeps both families.
    if (network == "tcp4" && !a.is_v4()) continue;
    if (network == "tcp6" && !a.is_v6()) continue;
    eps.push_back(e.endpoint());
  }
  if (eps.empty()) return Fail(Errorf("dial tcp: lookup {}: no suitable address", host));
  tcp::socket sock(conn->strand());
  boost::system::error_code last;
  // Addresses are tried one after another in the resolver's order. A refused connect moves on to
  // the next, but a time-out or cancellation ends the dial, as the budget is shared.
  for (const auto& ep : eps) {
    // An open socket cannot be opened again, and the next address may be of another family.
    if (sock.is_open()) sock.close(last);
    last = detail::openSocket(ctx, sock, ep.protocol(), kDescriptorWait);
    if (ctx && ctx->Done()) return Fail(detail::canceledError(op, ctx));
    if (last) {
      // A shortage belongs to this process, not to the address, so further addresses would meet it
      // too. Other open errors, such as an unsupported family, move on to the next address.
      if (detail::IsDescriptorShortage(last)) break;
      continue;
    }
    r = detail::runBlocking(
        conn->strand(), ctx, remaining(),
        [&](auto done) { sock.async_connect(ep, [done](const boost::system::error_code& ec) mutable { done(ec, 0); }); },
        [&] {
          boost::system::error_code ig;
          sock.cancel(ig);
        });
    if (r.canceled) return Fail(detail::canceledError(op, ctx));
    if (r.timed_out) return Fail(detail::timeoutError(op));
    last = r.ec;
    if (!last) break;
  }
  // Holds the error of the last address tried; those of earlier addresses are lost.
  if (last) return Fail(detail::netError(op + ": connect", last));
  detail::tuneSocket(sock, std::chrono::seconds(30));
  conn->Adopt(std::move(sock));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace qorv::network
