#include "remote/http_session.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include "base/gosafe.h"
#include "remote/websocket_connection.h"
#include "remote/websocket_origin.h"

namespace qorv::remote::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
// Request headers may carry long cookies; the same bound as common servers.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// Pipelined bytes read while a handler runs; past this the connection stops
// watching for the client going away until the next request.
constexpr std::size_t kWatchBufferLimit = 64 * 1024;
// Body read and thrown away for a path that has no route.
constexpr std::uint64_t kNotFoundBodyLimit = 256 * 1024;
// After a reply that ends the connection, unread request bytes are drained
// this long so that closing does not reset the reply away.
constexpr std::chrono::milliseconds kLingerTime{500};

std::string endpointText(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// Splits an origin-form or absolute-form target into path and query.
bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return false;
  }
  if (target.empty() || target.front() != '/') return false;
  auto q = target.find('?');
  auto decoded = PercentDecode(target.substr(0, q), false);
  if (!decoded) return false;
  path = std::move(*decoded);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

bool statusHasNoBody(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}
}  // namespace

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<ServerState> state)
    : state_(std::move(state)),
      remote_address_(endpointText(socket)),
      executor_(socket.get_executor()),
      stream_(std::move(socket)) {}

HttpSession::~HttpSession() {
  setActive(false);
  std::lock_guard lock(state_->mu);
  state_->sessions.erase(id_);
  state_->cv.notify_all();
}

void HttpSession::Run() {
  {
    std::lock_guard lock(state_->mu);
    id_ = state_->next_id++;
    state_->sessions.emplace(id_, weak_from_this());
  }
  state_->Post(executor_, [self = shared_from_this()] { self->doIdleWait(); });
}

void HttpSession::OnServerStopping() {
  state_->Post(executor_, [self = shared_from_this()] {
    if (self->idle_ && !self->closed_) self->closeNow();
  });
}

void HttpSession::OnServerClose() {
  state_->Post(executor_, [self = shared_from_this()] {
    if (self->request_) self->request_->context->Cancel();
    self->closeNow();
  });
}

void HttpSession::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  std::lock_guard lock(state_->mu);
  state_->active += active ? 1 : -1;
  state_->cv.notify_all();
}

void HttpSession::doIdleWait() {
  if (closed_) return;
  if (state_->stopping) return closeNow();
  if (buffer_.size() > 0) {
    // A pipelined request is already here.
    setActive(true);
    return doReadHeader();
  }
  idle_ = true;
  setActive(false);
  stream_.socket().async_wait(
      tcp::socket::wait_read,
      beast::bind_front_handler(&HttpSession::onReadable, shared_from_this()));
}

void HttpSession::onReadable(beast::error_code ec) {
  idle_ = false;
  if (closed_) return;
  if (ec || state_->stopping) return closeNow();
  setActive(true);
  doReadHeader();
}

void HttpSession::doReadHeader() {
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  // The route decides the body limit once the header is known. (Not
  // boost::none: this Beast compares a Content-Length against none as if
  // none were the smallest limit.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  route_ = nullptr;
  body_error_ = Error();
  close_after_ = false;
  http::async_read_header(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
}

void HttpSession::onHeader(beast::error_code ec, std::size_t) {
  if (closed_) return;
  if (ec == http::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted) {
    return closeNow();
  }
  if (ec == http::error::header_limit) {
    return replyAndClose(PlainTextError(http::status::request_header_fields_too_large,
                                        "431 Request Header Fields Too Large"));
  }
  if (ec) return replyAndClose(PlainTextError(http::status::bad_request, "400 Bad Request"));

  auto& msg = parser_->get();
  head_request_ = msg.method() == http::verb::head;
  request_ = std::make_shared<Request>();
  request_->remote_address = remote_address_;
  auto target = msg.target();
  if (!splitTarget({target.data(), target.size()}, request_->path, request_->raw_query)) {
    return replyAndClose(PlainTextError(http::status::bad_request, "400 Bad Request"));
  }
  route_ = state_->router.Find(request_->path);
  std::uint64_t limit = kNotFoundBodyLimit;
  if (route_ && route_->websocket) {
    if (!parser_->is_done()) {
      return replyAndClose(PlainTextError(http::status::bad_request, "400 Bad Request"));
    }
    limit = 0;
  } else if (route_) {
    limit = route_->body_limit;
  }
  if (parser_->is_done()) return dispatch();

  if (auto length = parser_->content_length(); length && *length > limit) {
    // Known to be too large: answer without reading it.
    body_error_ = ErrRequestBodyTooLarge;
    close_after_ = true;
    return dispatch();
  }
  parser_->body_limit(limit);
  if (beast::iequals(msg[http::field::expect], "100-continue")) {
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                    msg.version());
    http::async_write(stream_, *cont,
                      [self = shared_from_this(), cont](beast::error_code ec, std::size_t n) {
                        self->onContinue(ec, n);
                      });
    return;
  }
  doReadBody();
}

void HttpSession::onContinue(beast::error_code ec, std::size_t) {
  if (closed_) return;
  if (ec) return closeNow();
  doReadBody();
}

void HttpSession::doReadBody() {
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::onBody, shared_from_this()));
}

void HttpSession::onBody(beast::error_code ec, std::size_t) {
  if (closed_) return;
  if (ec == http::error::body_limit) {
    body_error_ = ErrRequestBodyTooLarge;
    close_after_ = true;
    return dispatch();
  }
  if (ec == http::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted) {
    return closeNow();
  }
  if (ec) return replyAndClose(PlainTextError(http::status::bad_request, "400 Bad Request"));
  dispatch();
}

void HttpSession::dispatch() {
  auto& req = *request_;
  req.message = parser_->release();
  parser_.reset();
  if (body_error_) {
    req.body_error = body_error_;
    req.message.body().clear();
  }
  keep_alive_ = req.message.keep_alive() && !close_after_;
  req.context = Context::WithCancel(state_->root);

  if (!route_) {
    return doWrite(PlainTextError(http::status::not_found, "404 page not found"));
  }
  if (route_->websocket) return dispatchWebSocket();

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
  // The handler has returned: its context ends here whatever happened.
  request_->context->Cancel();
  if (closed_) return;
  if (client_gone_) return closeNow();
  doWrite(std::move(res));
}

void HttpSession::startWatch() {
  if (watching_ || close_after_ || buffer_.size() >= kWatchBufferLimit) return;
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(4096),
                          beast::bind_front_handler(&HttpSession::onWatch, shared_from_this()));
}

void HttpSession::onWatch(beast::error_code ec, std::size_t bytes) {
  watching_ = false;
  if (closed_) return;
  if (!ec) buffer_.commit(bytes);
  // Anything but our own cancel means the peer closed or reset.
  bool gone = ec && ec != net::error::operation_aborted;
  if (gone) {
    client_gone_ = true;
    if (request_ && request_->context) request_->context->Cancel();
  }
  if (linger_after_watch_) {
    linger_after_watch_ = false;
    return gone ? closeNow() : doLingerClose();
  }
  if (resume_after_watch_) {
    resume_after_watch_ = false;
    return gone ? closeNow() : doIdleWait();
  }
  if (!ec) startWatch();
}

void HttpSession::doWrite(Response res) {
  if (state_->stopping) keep_alive_ = false;
  response_ = std::make_shared<Response>(std::move(res));
  auto& r = *response_;
  r.version(request_ && request_->message.version() ? request_->message.version() : 11);
  r.keep_alive(keep_alive_);
  if (statusHasNoBody(r.result_int())) r.body().clear();
  r.prepare_payload();
  serializer_.emplace(r);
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
  if (ec) return closeNow();
  afterReply();
}

void HttpSession::afterReply() {
  request_.reset();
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

void HttpSession::doLingerClose() {
  setActive(false);
  if (watching_) {
    linger_after_watch_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  linger_buffer_.resize(16 * 1024);
  stream_.async_read_some(net::buffer(linger_buffer_),
                          beast::bind_front_handler(&HttpSession::onLinger, shared_from_this()));
}

void HttpSession::onLinger(beast::error_code ec, std::size_t) {
  if (closed_) return;
  if (ec) return closeNow();
  stream_.async_read_some(net::buffer(linger_buffer_),
                          beast::bind_front_handler(&HttpSession::onLinger, shared_from_this()));
}

void HttpSession::closeNow() {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  if (request_ && request_->context) request_->context->Cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  setActive(false);
}

void HttpSession::upgrade() {
  setActive(false);
  upgraded_ = true;
  auto conn = std::shared_ptr<WebSocketConnection>(
      new WebSocketConnection(std::move(stream_), route_->websocket, state_, request_));
  request_.reset();
  closed_ = true;  // the stream now belongs to the WebSocket connection
  conn->start();
}

}  // namespace qorv::remote::detail
