#pragma once
// Internal: the Asio implementation of Conn and the blocking facade that
// every network operation of this folder runs through.
//
// Each AsioConn owns its io_context. The thread that uses the connection
// runs that context inside each blocking call (Run); a context
// cancellation from another thread only posts an abort onto the loop, so
// the socket is touched by its user's thread alone. A pooled connection
// moves between threads, never being used by two at once. Include only
// from .cpp files: it pulls in Asio and OpenSSL.

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/conn.h"

namespace qorv::network::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Duration = std::chrono::nanoseconds;

// "<op>: <text>" keeping the system code (std::error_code) for retry rules.
Error netError(std::string_view op, const boost::system::error_code& ec);
// "<op>: i/o timeout" with std::errc::timed_out.
Error timeoutError(std::string_view op);
// "<op>: operation was canceled", wrapping the context's error.
Error canceledError(std::string_view op, const ContextPtr& ctx);
// "ip:port" / "[v6]:port" of an endpoint.
std::string endpointText(const tcp::endpoint& ep);
// TCP_NODELAY and keep-alive with the given idle/interval period.
void tuneSocket(tcp::socket& s, Duration keep_alive);

// How one operation ended.
struct OpResult {
  boost::system::error_code ec;
  std::size_t n = 0;
  bool timed_out = false;
  bool canceled = false;  // by the caller's context
};

// Runs one asynchronous operation on `io` from the calling thread until it
// has completed, aborting it (through `abort`, on the loop) when the
// timeout passes or `ctx` is cancelled. Returns only when no handler of
// the operation is left queued.
template <class Start, class Abort>
OpResult runOnLoop(asio::io_context& io, asio::steady_timer& timer, const ContextPtr& ctx, Duration timeout,
                   Start&& start, Abort&& abort) {
  OpResult r;
  if (ctx && ctx->Done()) {
    r.canceled = true;
    r.ec = asio::error::operation_aborted;
    return r;
  }
  io.restart();
  bool done = false;
  start([&](const boost::system::error_code& ec, std::size_t n) {
    r.ec = ec;
    r.n = n;
    done = true;
    timer.cancel();
  });
  if (timeout > Duration::zero()) {
    timer.expires_after(timeout);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec && !done) {
        r.timed_out = true;
        abort();
      }
    });
  }
  {
    Context::Registration reg;
    if (ctx) {
      reg = ctx->OnCancel([&] {
        asio::post(io, [&] {
          if (!done) {
            r.canceled = true;
            abort();
          }
        });
      });
    }
    io.run();
  }  // the registration is gone: no callback can post any more
  io.restart();
  io.poll();  // runs an abort posted after the loop ran dry
  return r;
}

class AsioConn final : public Conn {
 public:
  AsioConn();
  ~AsioConn() override;

  asio::io_context& io() { return io_; }
  tcp::socket& socket() { return socket_; }
  // Takes a connected socket created on io().
  void Adopt(tcp::socket s);
  // Wraps the socket in TLS; configure the SSL through ssl() and then run
  // Handshake.
  void StartTLS(SSL_CTX* ctx);
  SSL* ssl();
  bool IsTLS() const { return tls_ != nullptr; }
  // The client handshake. The error is the raw Asio/OpenSSL one, or a
  // time-out / cancellation error as for Read.
  Status Handshake(const ContextPtr& ctx, Duration timeout);
  // The ALPN protocol the server chose ("" when none).
  std::string NegotiatedALPN();

  template <class Start>
  OpResult Run(const ContextPtr& ctx, Duration timeout, Start&& start) {
    OpResult r = runOnLoop(io_, timer_, ctx, timeout, std::forward<Start>(start), [this] { abortIo(); });
    if (r.ec) broken_ = true;
    return r;
  }

  ReadResult Read(const ContextPtr& ctx, std::span<char> buf, Duration timeout = Duration::zero()) override;
  Status Write(const ContextPtr& ctx, std::string_view data, Duration timeout = Duration::zero()) override;
  void Close() override;
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }

  // An operation failed or was aborted: the stream can no longer be reused.
  bool Broken() const { return broken_ || closed_; }
  // For an idle pooled connection: true when the peer has closed it or sent
  // bytes nobody asked for.
  bool PeerGone();

 private:
  void abortIo();
  std::string opName(std::string_view verb) const;

  asio::io_context io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::unique_ptr<asio::ssl::context> ssl_ctx_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;  // over socket_
  std::string remote_;
  std::string local_;
  bool broken_ = false;
  bool closed_ = false;
};

}  // namespace qorv::network::detail
