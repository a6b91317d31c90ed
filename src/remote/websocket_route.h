#pragma once
// What a WebSocket route of the server does with an upgrade request.
//
// The order of the checks is fixed: `check` (method, token ...) on a handler
// thread, then the Origin check against `allowed_origins`, then the
// handshake itself. Every callback runs on a handler thread, never on an
// I/O thread, and may block briefly (the server's handler threads are
// shared by all connections).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/http_types.h"

namespace qorv::remote {

class WebSocketConnection;

struct WebSocketRoute {
  // Looks at the upgrade request first; a returned reply is sent instead of
  // upgrading (405, 401 ...). Absent: every request goes on to the upgrade.
  std::function<std::optional<Response>(const Request& request)> check;
  // Origin patterns besides the request's own host ("chrome-extension://*").
  // A request without Origin, or whose Origin host equals its Host header,
  // is always allowed; any other origin gets 403.
  std::vector<std::string> allowed_origins;
  // The handshake has completed. The connection is open and already reading;
  // keep the pointer to send to it.
  std::function<void(const std::shared_ptr<WebSocketConnection>& conn, const Request& request)> on_open;
  // The handshake failed; the peer has had its error reply already.
  std::function<void(const Error& error)> on_accept_error;
  // A write failed or passed write_timeout; the connection is dropped
  // without a close handshake (the stream may be cut inside a frame),
  // unless write_failure_close_code is set.
  std::function<void(const std::shared_ptr<WebSocketConnection>& conn, const Error& error)>
      on_write_error;
  // When set, a failed or timed-out write ends the connection with a close
  // frame of this code and reason, queued behind the unfinished write and
  // bounded by close_timeout, before the connection is cut; the client that
  // reads again in time learns why it was dropped.
  std::optional<std::uint16_t> write_failure_close_code;
  std::string write_failure_close_reason;

  // When set, the client may talk back: each text message is handed over,
  // in order, on the connection's strand (an I/O thread), so it must not
  // block; a binary message closes with 1003. Absent: the stream is one-way
  // and any data message closes with 1008.
  std::function<void(const std::shared_ptr<WebSocketConnection>& conn, std::string text)> on_message;
  // The largest message the client may send; a longer one closes with 1009.
  size_t max_message_bytes = 64 * 1024;
  // Messages waiting to be written, the one being written not counted.
  size_t queue_capacity = 16;
  std::chrono::milliseconds write_timeout{5000};
  // How long a close handshake may take before the connection is cut.
  std::chrono::milliseconds close_timeout{5000};
};

}  // namespace qorv::remote
