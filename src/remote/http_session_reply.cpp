// The answering half of a connection: handler dispatch, the watch for the
// client going away, the reply write, keep-alive and the lingering close.
#include <algorithm>

#include <boost/beast/websocket/rfc6455.hpp>

#include "base/panic_safe.h"
#include "remote/asio_error.h"
#include "remote/http_session.h"
#include "remote/websocket_connection.h"
#include "remote/websocket_origin.h"

namespace qorv::remote::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
// Pipelined bytes read while a handler runs; past this the connection stops
// watching for the client going away until the next request.
constexpr std::size_t kWatchBufferLimit = 64 * 1024;
// After a reply that ends the connection, unread request bytes are drained
// so that closing does not reset the reply away before the client, still
// sending a body it was refused for, has read it. The drain goes on while
// bytes keep coming (at most this long between two reads), up to a whole
// lingering time; the connection cap may still end it at once.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::chrono::seconds kLingerTotal{5};

bool statusHasNoBody(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}
}  // namespace

void HttpSession::dispatch() {
  auto& req = *request_;
  {
    auto parsed = head_->parser().release();
    req.message = HttpMessage(std::move(parsed.base()), std::move(parsed.body()));
  }
  head_.reset();
  if (body_error_) {
    req.body_error = body_error_;
    req.message.body().clear();
  }
  keep_alive_ = req.message.keep_alive() && !close_after_;
  req.context = Context::WithCancel(state_->root);
  setPhase(Phase::kHandler);

  if (!route_) {
    return doWrite(PlainTextError(http::status::not_found, "404 page not found"));
  }
  if (route_->websocket) return dispatchWebSocket();
  if (route_->quick) {
    std::optional<Response> quick;
    auto st = RunSafe(state_->task_name, [&] { quick = route_->quick(req); });
    if (!st) {
      close_after_ = true;
      return onHandled(PlainTextError(http::status::internal_server_error, "500 Internal Server Error"));
    }
    if (quick) return onHandled(std::move(*quick));
  }

  startWatch();
  auto job = [self = shared_from_this(), req = request_, handler = &route_->handler] {
    Response res;
    auto st = RunSafe(self->state_->task_name, [&] { res = (*handler)(*req); });
    bool crashed = !st;
    if (crashed) {
      res = PlainTextError(http::status::internal_server_error, "500 Internal Server Error");
    }
    self->state_->Post(self->executor_, [self, crashed, res = std::move(res)]() mutable {
      // A crashed handler may have left anything half done; do not reuse
      // the connection.
      if (crashed) self->close_after_ = true;
      self->onHandled(std::move(res));
    });
  };
  if (!state_->pool.Submit(std::move(job))) closeNow();
}

void HttpSession::dispatchWebSocket() {
  auto job = [self = shared_from_this(), req = request_, ws = route_->websocket] {
    std::optional<Response> res;
    auto st = RunSafe(self->state_->task_name, [&] {
      if (ws->check) res = ws->check(*req);
      if (res) return;
      if (auto ok = CheckWebSocketOrigin(*req, ws->allowed_origins); !ok) {
        res = PlainTextError(http::status::forbidden, ok.error().Message());
      }
    });
    if (!st) res = PlainTextError(http::status::internal_server_error, "500 Internal Server Error");
    self->state_->Post(self->executor_,
                       [self, res = std::move(res)]() mutable { self->onChecked(std::move(res)); });
  };
  if (!state_->pool.Submit(std::move(job))) closeNow();
}

void HttpSession::onChecked(std::optional<Response> res) {
  if (closed_) return;
  if (res) return onHandled(std::move(*res));
  upgrade();
}

void HttpSession::onHandled(Response res) {
  // The handler has returned: its context ends here whatever happened, and
  // the body goes back to the budget before the reply is on its way.
  request_->context->Cancel();
  std::string().swap(request_->message.body());
  releaseBody();
  if (closed_) return;
  if (client_gone_) {
    replyFailed(Error::New("the client went away before the reply"));
    return closeNow();
  }
  doWrite(std::move(res));
}

void HttpSession::startWatch() {
  if (watching_ || close_after_ || peer_shut_ || buffer_.size() >= kWatchBufferLimit) return;
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(4096),
                          beast::bind_front_handler(&HttpSession::onWatch, shared_from_this()));
}

void HttpSession::onWatch(beast::error_code ec, std::size_t bytes) {
  watching_ = false;
  if (closed_) return;
  if (!ec) buffer_.commit(bytes);
  // The end of the stream may be a half close: the client is done sending
  // but still reads, so it gets its reply. It ends the request's context
  // all the same, as the client leaving does. Any other failure but our
  // own cancel means the peer reset: nothing would reach it.
  bool shut = ec == net::error::eof;
  bool gone = ec && !shut && ec != net::error::operation_aborted;
  if (shut) peer_shut_ = true;
  if (gone) client_gone_ = true;
  if ((shut || gone) && request_ && request_->context) request_->context->Cancel();
  if (linger_after_watch_) {
    linger_after_watch_ = false;
    return gone || shut ? closeNow() : doLingerClose();
  }
  if (resume_after_watch_) {
    resume_after_watch_ = false;
    return gone || shut ? closeNow() : doIdleWait();
  }
  if (!ec) startWatch();
}

void HttpSession::doWrite(Response res) {
  if (state_->stopping || peer_shut_) keep_alive_ = false;
  response_ = std::make_shared<Response>(std::move(res));
  auto& r = *response_;
  r.version(request_ && request_->message.version() ? request_->message.version() : 11);
  r.keep_alive(keep_alive_);
  if (statusHasNoBody(r.result_int())) r.body().clear();
  r.prepare_payload();
  serializer_.emplace(r);
  setPhase(Phase::kWrite);
  arm(limits_.write_timeout);
  auto done = beast::bind_front_handler(&HttpSession::onWrite, shared_from_this());
  if (head_request_) {
    http::async_write_header(stream_, *serializer_, std::move(done));
  } else {
    http::async_write(stream_, *serializer_, std::move(done));
  }
}

void HttpSession::onWrite(beast::error_code ec, std::size_t) {
  serializer_.reset();
  response_.reset();
  if (closed_) return;
  disarm();
  if (ec) {
    replyFailed(Error::FromCode(ToStdError(ec), "write: " + ec.message()));
    return closeNow();
  }
  afterReply();
}

void HttpSession::afterReply() {
  request_.reset();
  releaseBody();
  if (!keep_alive_ || close_after_) return doLingerClose();
  if (watching_) {
    // Stop watching; onWatch goes on with the next request.
    resume_after_watch_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  doIdleWait();
}

void HttpSession::replyAndClose(Response res) {
  close_after_ = true;
  keep_alive_ = false;
  doWrite(std::move(res));
}

void HttpSession::replyFailed(const Error& err) {
  if (reply_failed_ || !request_ || !request_->on_reply_failed) return;
  reply_failed_ = true;
  (void)RunSafe(state_->task_name, [&] { request_->on_reply_failed(err); });
}

void HttpSession::doLingerClose() {
  setActive(false);
  if (watching_) {
    linger_after_watch_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  if (peer_shut_) return closeNow();  // nothing more will come
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  setPhase(Phase::kLinger);
  linger_until_ = std::chrono::steady_clock::now() + kLingerTotal;
  arm(kLingerTime);
  linger_buffer_.resize(16 * 1024);
  stream_.async_read_some(net::buffer(linger_buffer_),
                          beast::bind_front_handler(&HttpSession::onLinger, shared_from_this()));
}

void HttpSession::onLinger(beast::error_code ec, std::size_t) {
  if (closed_) return;
  if (ec) return closeNow();
  const auto now = std::chrono::steady_clock::now();
  if (now >= linger_until_) return closeNow();
  arm(std::min<std::chrono::steady_clock::duration>(kLingerTime, linger_until_ - now));
  stream_.async_read_some(net::buffer(linger_buffer_),
                          beast::bind_front_handler(&HttpSession::onLinger, shared_from_this()));
}

void HttpSession::closeNow() {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  stopTimer();
  if (request_ && request_->context) request_->context->Cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  releaseBody();
  setActive(false);
}

void HttpSession::upgrade() {
  stopTimer();
  setActive(false);
  upgraded_ = true;
  auto conn = std::shared_ptr<WebSocketConnection>(
      new WebSocketConnection(std::move(stream_), route_->websocket, state_, request_));
  request_.reset();
  closed_ = true;  // the stream now belongs to the WebSocket connection
  conn->start();
}

}  // namespace qorv::remote::detail
