#include "remote/websocket_connection.h"

#include "base/panic_safe.h"
#include "remote/asio_error.h"
#include "remote/server_state.h"

namespace qorv::remote {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {
// The stream never carries client data worth keeping; a bigger message is a
// protocol fault and closes the connection.
// A close frame holds a two-byte code and at most 123 bytes of reason.
constexpr std::size_t kMaxCloseReason = 123;

std::string cutReason(std::string_view reason) {
  if (reason.size() <= kMaxCloseReason) return std::string(reason);
  size_t n = kMaxCloseReason;
  // Do not split a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

Error streamError(const beast::error_code& ec, std::string_view op) {
  return Error::FromCode(detail::ToStdError(ec), fmt::format("{}: {}", op, ec.message()));
}
}  // namespace

WebSocketConnection::WebSocketConnection(beast::tcp_stream stream,
                                         std::shared_ptr<const WebSocketRoute> route,
                                         std::shared_ptr<detail::ServerState> state,
                                         std::shared_ptr<Request> request)
    : route_(std::move(route)),
      state_(std::move(state)),
      remote_address_(request->remote_address),
      io_(std::make_unique<Io>(std::move(stream))),
      request_(std::move(request)) {}

WebSocketConnection::~WebSocketConnection() {
  {
    std::lock_guard lock(state_->mu);
    state_->websockets.erase(id_);
    state_->cv.notify_all();
  }
  releaseIo();
}

void WebSocketConnection::releaseIo() {
  std::unique_ptr<Io> io;
  {
    std::lock_guard lock(mu_);
    io.swap(io_);
    closed_ = true;
    queue_.clear();
  }
}

void WebSocketConnection::start() {
  {
    std::lock_guard lock(state_->mu);
    id_ = state_->next_id++;
    state_->websockets.emplace(id_, weak_from_this());
    ++state_->live_websockets;
  }
  beast::get_lowest_layer(io_->ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = route_->close_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  io_->ws.set_option(timeouts);
  io_->ws.read_message_max(route_->max_message_bytes);
  io_->ws.async_accept(request_->message,
                   beast::bind_front_handler(&WebSocketConnection::onAccept, shared_from_this()));
}

void WebSocketConnection::onAccept(beast::error_code ec) {
  if (ec) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    if (route_->on_accept_error) {
      state_->pool.Submit([route = route_, err = streamError(ec, "websocket accept")] {
        (void)RunSafe("WebSocket accept", [&] { route->on_accept_error(err); });
      });
    }
    abort();
    return;
  }
  open_ = true;
  doRead();
  if (route_->on_open) {
    state_->pool.Submit([self = shared_from_this(), req = std::move(request_)] {
      (void)RunSafe(self->state_->task_name, [&] { self->route_->on_open(self, *req); });
    });
  }
  request_.reset();
}

void WebSocketConnection::doRead() {
  reading_ = true;
  io_->ws.async_read(io_->read_buffer,
                 beast::bind_front_handler(&WebSocketConnection::onRead, shared_from_this()));
}

void WebSocketConnection::onRead(beast::error_code ec, std::size_t) {
  reading_ = false;
  if (ec) {
    // The peer closed (the stream has answered its close frame), the
    // connection broke, or we cut it.
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
    }
    if (!close_pending_) abort();
    return maybeFinish();
  }
  if (route_->on_message) {
    if (!io_->ws.got_text()) {
      io_->read_buffer.consume(io_->read_buffer.size());
      Close(websocket::close_code::unknown_data, "binary messages are not accepted");
      return doRead();  // completes the close handshake
    }
    std::string text = beast::buffers_to_string(io_->read_buffer.data());
    io_->read_buffer.consume(io_->read_buffer.size());
    (void)RunSafe(state_->task_name, [&] { route_->on_message(shared_from_this(), std::move(text)); });
    return doRead();
  }
  io_->read_buffer.consume(io_->read_buffer.size());
  // One-way stream: a data message from the client is a protocol fault.
  Close(websocket::close_code::policy_error, "unexpected data message");
  doRead();  // completes the close handshake
}

WebSocketConnection::SendResult WebSocketConnection::TrySend(std::string text) {
  return TrySend(std::make_shared<const std::string>(std::move(text)));
}

WebSocketConnection::SendResult WebSocketConnection::TrySend(
    std::shared_ptr<const std::string> text) {
  std::lock_guard lock(mu_);
  if (closed_) return SendResult::kClosed;
  if (queue_.size() >= route_->queue_capacity) return SendResult::kQueueFull;
  queue_.push_back(std::move(text));
  if (!write_scheduled_) {
    write_scheduled_ = true;
    if (!io_ || !state_->Post(io_->ws.get_executor(), [self = shared_from_this()] { self->doWrite(); })) {
      closed_ = true;
      queue_.clear();
      return SendResult::kClosed;
    }
  }
  return SendResult::kQueued;
}

void WebSocketConnection::doWrite() {
  {
    std::lock_guard lock(mu_);
    if (aborted_ || close_started_ || !open_ || queue_.empty()) {
      write_scheduled_ = false;
      return;
    }
    writing_ = std::move(queue_.front());
    queue_.pop_front();
  }
  io_->ws.text(true);
  auto generation = ++write_generation_;
  io_->write_timer.expires_after(route_->write_timeout);
  io_->write_timer.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
    self->onWriteTimeout(ec, generation);
  });
  io_->ws.async_write(net::buffer(*writing_),
                  beast::bind_front_handler(&WebSocketConnection::onWrite, shared_from_this()));
}

void WebSocketConnection::onWriteTimeout(beast::error_code ec, std::uint64_t generation) {
  if (ec || generation != write_generation_ || !writing_ || aborted_) return;
  write_timed_out_ = true;
  if (route_->write_failure_close_code && !close_started_) {
    // The close frame waits behind the stuck write; the close timer cuts
    // the socket if the client never reads again.
    closeAfterWriteFailure();
    reportWriteError(Error::Wrap(fmt::format("websocket write: timed out after {} ms", route_->write_timeout.count()),
                                 ErrDeadlineExceeded));
    return;
  }
  // Cutting the socket completes the stuck write with an error.
  abort();
}

void WebSocketConnection::reportWriteError(Error err) {
  if (write_error_reported_ || !route_->on_write_error) return;
  write_error_reported_ = true;
  state_->pool.Submit([self = shared_from_this(), err = std::move(err)] {
    (void)RunSafe(self->state_->task_name, [&] { self->route_->on_write_error(self, err); });
  });
}

void WebSocketConnection::closeAfterWriteFailure() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    close_requested_ = true;
    queue_.clear();
  }
  doClose(*route_->write_failure_close_code, cutReason(route_->write_failure_close_reason));
}

void WebSocketConnection::onWrite(beast::error_code ec, std::size_t) {
  ++write_generation_;
  io_->write_timer.cancel();
  writing_.reset();
  if (ec) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      write_scheduled_ = false;
      queue_.clear();
    }
    bool report = !close_started_ && (write_timed_out_ || !aborted_);
    if (report) {
      reportWriteError(write_timed_out_ ? Error::Wrap(fmt::format("websocket write: timed out after {} ms",
                                                                  route_->write_timeout.count()),
                                                      ErrDeadlineExceeded)
                                        : streamError(ec, "websocket write"));
    }
    if (report && route_->write_failure_close_code && !aborted_) {
      // Usually the socket is gone and the close fails at once (and cuts
      // it); a close frame is still the last thing tried.
      closeAfterWriteFailure();
      return;
    }
    abort();
    return;
  }
  doWrite();
}

void WebSocketConnection::Close(std::uint16_t code, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (close_requested_ || finished_) return;
  close_requested_ = true;
  closed_ = true;
  queue_.clear();
  if (!io_) return;
  state_->Post(io_->ws.get_executor(), [self = shared_from_this(), code, r = cutReason(reason)] {
    self->doClose(code, r);
  });
}

void WebSocketConnection::doClose(std::uint16_t code, std::string reason) {
  if (aborted_ || close_started_) return;
  if (!open_) return abort();
  close_started_ = true;
  close_pending_ = true;
  // The stream bounds the handshake itself; this also covers a write that
  // never finishes in front of the close frame.
  io_->close_timer.expires_after(route_->close_timeout);
  io_->close_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->close_pending_) self->abort();
  });
  io_->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                  beast::bind_front_handler(&WebSocketConnection::onClose, shared_from_this()));
}

void WebSocketConnection::onClose(beast::error_code ec) {
  close_pending_ = false;
  io_->close_timer.cancel();
  if (ec) abort();
  maybeFinish();
}

void WebSocketConnection::Abort() {
  std::lock_guard lock(mu_);
  if (!io_) return;
  state_->Post(io_->ws.get_executor(), [self = shared_from_this()] { self->abort(); });
}

void WebSocketConnection::abort() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  if (aborted_) return;
  aborted_ = true;
  io_->write_timer.cancel();
  io_->close_timer.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(io_->ws).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(io_->ws).close();
  maybeFinish();
}

void WebSocketConnection::maybeFinish() {
  if (reading_ || close_pending_) return;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    closed_ = true;
    callbacks.swap(on_closed_);
  }
  for (auto& fn : callbacks) (void)RunSafe(state_->task_name, fn);
  std::lock_guard lock(state_->mu);
  --state_->live_websockets;
  state_->cv.notify_all();
}

bool WebSocketConnection::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void WebSocketConnection::OnClosed(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      on_closed_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace qorv::remote
