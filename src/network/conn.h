#pragma once
// Conn: a blocking byte-stream connection (TCP, or TLS over TCP) with
// per-call cancellation and time-outs, plus DialTCP and Listener for code
// that needs raw connections (the FTP transport, proxy tunnels, tests).
//
// Thread contract: a Conn belongs to one thread at a time. Every blocking
// call starts its operation on the process's shared I/O loops and sleeps
// until it has ended; cancelling `ctx` from another thread aborts the call
// at once (the abort runs on the connection's strand, never beside its own
// handlers). A connection costs one descriptor, its socket; while the
// process is short of descriptors a dial or an accept waits for one (see
// asio_conn.h). Close only from the thread that uses the connection, or
// after it has stopped using it. Implementations live in the .cpp files
// (Asio).

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qorv::network {

// "EOF": the peer ended the stream where it may end.
extern const Error ErrEOF;
// "unexpected EOF": the stream ended inside a message.
extern const Error ErrUnexpectedEOF;

// What one read gives: bytes that arrived and, possibly together with
// them, an error (ErrEOF at the end of the stream).
struct ReadResult {
  std::size_t n = 0;
  Error err;
};

class Conn {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Conn() = default;

  // Waits for at least one byte. A zero `timeout` means none (only `ctx`
  // ends the wait); a time-out fails with a "i/o timeout" error carrying
  // std::errc::timed_out.
  virtual ReadResult Read(const ContextPtr& ctx, std::span<char> buf, Duration timeout = Duration::zero()) = 0;
  // Writes all of `data`.
  virtual Status Write(const ContextPtr& ctx, std::string_view data, Duration timeout = Duration::zero()) = 0;
  // Closes the connection; later calls fail. Idempotent.
  virtual void Close() = 0;
  // "ip:port" ("[v6]:port"), or "" when unknown.
  virtual std::string RemoteAddress() const = 0;
  virtual std::string LocalAddress() const = 0;
};

// Connects to `host`:`port` (names through the system resolver). `network`
// is "tcp", "tcp4" or "tcp6". A zero timeout means none.
Result<std::unique_ptr<Conn>> DialTCP(const ContextPtr& ctx, std::string_view network, std::string_view host,
                                      std::string_view port, Conn::Duration timeout);

// A listening TCP socket. One thread at a time, like Conn.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for one connection (zero timeout: none).
  virtual Result<std::unique_ptr<Conn>> Accept(const ContextPtr& ctx, Conn::Duration timeout = Conn::Duration::zero()) = 0;
  virtual std::string Address() const = 0;  // "ip:port"
  virtual void Close() = 0;
};

// Listens on `ip`:`port` (port 0: chosen by the system).
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view ip, int port);

}  // namespace qorv::network
