#pragma once
// What one HTTP server of the kit lets a client cost it. Every server built
// on the kit (the aria2 JSON-RPC endpoint, the extension API, the UI test
// carrier) serves anyone who reaches its port, and reads a request before
// it knows who sent it; these bounds hold for all of them.
//
// A plain value, set once in HttpServerOptions and read by every
// connection; the defaults suit a loopback service. Times are measured on
// the steady clock.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qorv::remote {

struct HttpLimits {
  // Connections open at once. Past it a new connection closes the
  // connection idle for longest (waiting for a request, or lingering after
  // its last reply), else the one that has been sending its header for
  // longest, else the body furthest behind the minimum rate; when every
  // connection is busy with a request, the new one is closed at once.
  int max_connections = 512;

  // A new connection must deliver its first request header within this;
  // after a reply, a request header must arrive this long after its first
  // byte. Past it: 408 and the connection closes.
  std::chrono::milliseconds header_timeout{10000};
  // Each read of a request body must bring bytes within this, and every
  // body (of known length or chunked) must keep up kMinBodyBytesPerSecond on
  // average after one such period of grace: at any moment it has to have
  // sent the rate times its time past the grace. Past either: 408 and the
  // connection closes.
  std::chrono::milliseconds body_progress_timeout{10000};
  static constexpr std::uint64_t kMinBodyBytesPerSecond = 64 * 1024;
  // Connections in the middle of a request body at once. A body that
  // begins past it makes the body furthest behind the minimum rate end
  // with 408, so clients that drip bodies cannot take every connection;
  // the connection cap may likewise close a body in progress (after idle
  // connections and unfinished headers) to let a new client in.
  int max_unfinished_bodies = 128;
  // A keep-alive connection with no request this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // A reply must be taken by the client within this, or the connection
  // closes.
  std::chrono::milliseconds write_timeout{30000};

  // One header line (the request line included) and the whole header.
  // Past either: 431 (414 for the request line) and the connection closes.
  // A line stays below 64 KiB, the most one header field may hold.
  std::size_t max_header_line_bytes = 16 * 1024;
  std::size_t max_header_bytes = 64 * 1024;

  // Request bodies held in memory at once over all connections. A body
  // that has brought at least kCountedBodyBytes holds what it has brought
  // so far (never what it only announced), and gives it back once its
  // handler has returned; a body whose next bytes do not fit gets 503 and
  // the connection closes. Smaller bodies are bounded by the connection
  // count alone.
  std::uint64_t max_body_memory = 128ull << 20;
  static constexpr std::uint64_t kCountedBodyBytes = 64 * 1024;
};

}  // namespace qorv::remote
