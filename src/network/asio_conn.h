#pragma once
// Internal: the Asio implementation of Conn over the process's shared I/O
// loops (io_loops.h).
//
// An AsioConn costs one descriptor, its socket: it binds the socket to a
// strand of one shared loop. The thread that uses the connection starts
// each operation and sleeps until it has ended (Run); the handlers, and the
// abort of a time-out or of a context cancelled from another thread, run
// on the strand. A pooled connection moves between threads, never being
// used by two at once. Include only from .cpp files: it pulls in Asio and
// OpenSSL.

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "network/conn.h"
#include "network/io_loops.h"

namespace qorv::network::detail {

using tcp = asio::ip::tcp;

// The condition of an Asio error: its errno's, or the stream's end, a cut
// TLS stream, an aborted operation.
ErrorCode ErrorCodeOfLibrary(const boost::system::error_code& ec);
// "<op>: <text>" with the library error's code and its system code.
Error netError(std::string_view op, const boost::system::error_code& ec);
// "<op>: i/o timeout" with std::errc::timed_out.
Error timeoutError(std::string_view op);
// "<op>: operation was canceled", wrapping the context's error.
Error canceledError(std::string_view op, const ContextPtr& ctx);
// "ip:port" / "[v6]:port" of an endpoint.
std::string endpointText(const tcp::endpoint& ep);
// TCP_NODELAY and keep-alive with the given idle/interval period.
void tuneSocket(tcp::socket& s, Duration keep_alive);

// The lowest descriptor number a new socket may take: the soft
// RLIMIT_NOFILE less a reserve (an eighth of it, 16 to 256) that sockets
// leave to files, so that a download whose connections fill the table can
// still open its file. INT_MAX when there is no limit.
int socketCeiling();
// Opens `sock` for `protocol`. While the process is out of descriptors
// (EMFILE, ENFILE, or only the reserve left) it waits for one to come free,
// backing off, for at most `max_wait` or until `ctx` ends; the error then
// keeps the system code, so that callers can tell the shortage
// (IsDescriptorShortage) from a fault of the peer and retry.
boost::system::error_code openSocket(const ContextPtr& ctx, tcp::socket& sock, const tcp& protocol, Duration max_wait);

class AsioConn final : public Conn {
 public:
  // On one of `loops`.
  explicit AsioConn(std::shared_ptr<IOLoops> loops);
  // On the process's loops; throws std::system_error when they cannot be
  // started (tests; the product uses New).
  AsioConn();
  ~AsioConn() override;
  // On the process's loops, or the error that kept them from starting.
  static Result<std::unique_ptr<AsioConn>> New();

  asio::io_context& io() { return io_; }
  // The connection's strand: the executor of its socket and of every
  // handler of its operations.
  const Strand& strand() const { return strand_; }
  tcp::socket& socket() { return socket_; }
  // Takes a connected socket created on io() (its handlers then run on
  // strand()).
  void Adopt(tcp::socket s);
  // Wraps the socket in TLS; configure the SSL through ssl() and then run
  // Handshake.
  void StartTLS(SSL_CTX* ctx);
  SSL* ssl();
  // The client handshake. The error is the raw Asio/OpenSSL one, or a
  // time-out / cancellation error as for Read.
  Status Handshake(const ContextPtr& ctx, Duration timeout);
  // The ALPN protocol the server chose ("" when none).
  std::string NegotiatedALPN();

  // How an aborted operation is stopped. A single socket operation is
  // cancelled, which leaves a plain stream usable. A composed one (a TLS
  // handshake, read or write; a whole-buffer write) runs as a chain of
  // socket operations, and a cancel that lands between two links finds
  // nothing to cancel while the next link then waits for ever: it is
  // stopped by shutting the socket down, which every later link sees.
  enum class Abort { kCancel, kShutdown };

  // Runs one operation on the socket (or its TLS stream) from this thread;
  // see runBlocking.
  template <class Start>
  OpResult Run(const ContextPtr& ctx, Duration timeout, Abort how, Start&& start) {
    OpResult r = runBlocking(strand_, ctx, timeout, std::forward<Start>(start), [this, how] { abortIo(how); });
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
  void abortIo(Abort how);
  std::string opName(std::string_view verb) const;

  std::shared_ptr<IOLoops> loops_;  // kept running while the connection lives
  asio::io_context& io_;
  Strand strand_;
  tcp::socket socket_;
  std::unique_ptr<asio::ssl::context> ssl_ctx_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;  // over socket_
  std::string remote_;
  std::string local_;
  bool broken_ = false;
  bool closed_ = false;
};

}  // namespace qorv::network::detail
