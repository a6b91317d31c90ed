// The reading half of a connection: idle wait, header, body and the
// deadlines that bound them. Dispatch, reply and close live in
// http_session_reply.cpp.
#include "remote/http_session.h"

#include <algorithm>

namespace qorv::remote::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
// Body read and thrown away for a path that has no route.
constexpr std::uint64_t kNotFoundBodyLimit = 256 * 1024;
// A flat buffer that grew past this for one large request is given back
// before the connection idles.
constexpr std::size_t kIdleBufferCapacity = 64 * 1024;
// What an idle connection reads when its next request begins; the header
// reader applies the header limits to whatever arrives.
constexpr std::size_t kIdleReadBytes = 16 * 1024;

std::string endpointText(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return JoinHostPort(ep.address().to_string(), ep.port());
}

bool isEndOfStream(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == http::error::partial_message;
}
}  // namespace

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<ServerState> state)
    : state_(std::move(state)),
      limits_(state_->limits),
      remote_address_(endpointText(socket)),
      executor_(socket.get_executor()),
      stream_(std::move(socket)),
      timer_(executor_) {}

HttpSession::~HttpSession() {
  setActive(false);
  releaseBody();
  if (id_ != 0) state_->RemoveSession(id_);
}

void HttpSession::Run() {
  std::shared_ptr<HttpSession> victim;
  if (!state_->AddSession(&id_, weak_from_this(), &victim)) {
    // Every connection is busy with a request: this one cannot be served.
    id_ = 0;
    beast::error_code ignored;
    stream_.socket().close(ignored);
    return;
  }
  if (victim) victim->Evict();
  state_->Post(executor_, [self = shared_from_this()] {
    // The header deadline of a new connection runs from its accept.
    self->arm(self->limits_.header_timeout);
    self->doIdleWait();
  });
}

void HttpSession::Evict() {
  state_->Post(executor_, [self = shared_from_this()] {
    if (self->closed_) return;
    // A lingering close only keeps a reply from being reset: it gives way too.
    if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kHeader || self->phase_ == Phase::kLinger) {
      return self->closeNow();
    }
    if (self->reading_body_) self->cutBody();
  });
}

void HttpSession::cutBody() {
  // Ends like a body past its deadline: the pending read ends and answers
  // 408 (a 100-continue being written answers it once written).
  body_cut_ = true;
  if (phase_ != Phase::kBody) return;
  timed_out_ = true;
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
}

void HttpSession::OnServerStopping() {
  // A request whose header has not arrived is not waited for: a client
  // that never finishes one would hold the stop to its limit.
  state_->Post(executor_, [self = shared_from_this()] {
    if (!self->closed_ && (self->idle_ || self->phase_ == Phase::kHeader)) self->closeNow();
  });
}

void HttpSession::OnServerClose() {
  state_->Post(executor_, [self = shared_from_this()] {
    if (self->request_ && self->request_->context) self->request_->context->Cancel();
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

void HttpSession::setPhase(Phase phase) {
  phase_ = phase;
  ConnectionPhase shown = phase == Phase::kIdle || phase == Phase::kLinger ? ConnectionPhase::kIdle
                          : phase == Phase::kHeader ? ConnectionPhase::kHeader
                          : phase == Phase::kBody   ? ConnectionPhase::kBody
                                                    : ConnectionPhase::kBusy;
  if (id_ != 0) state_->SetPhase(id_, shown);
}

void HttpSession::arm(std::chrono::steady_clock::duration timeout) {
  deadline_ = std::chrono::steady_clock::now() + timeout;
  // A pending wait that ends no later looks at the deadline then.
  if (timer_waiting_ && timer_at_ <= deadline_) return;
  waitTimer(deadline_);
}

void HttpSession::disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }

void HttpSession::stopTimer() {
  disarm();
  timer_waiting_ = false;
  timer_.cancel();
}

void HttpSession::waitTimer(std::chrono::steady_clock::time_point at) {
  // Setting the expiry ends a pending wait with operation_aborted.
  timer_at_ = at;
  timer_waiting_ = true;
  timer_.expires_at(at);
  timer_.async_wait(beast::bind_front_handler(&HttpSession::onTimer, shared_from_this()));
}

void HttpSession::onTimer(beast::error_code ec) {
  if (ec || closed_) return;  // replaced by a later wait, or stopped
  timer_waiting_ = false;
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return;
  if (std::chrono::steady_clock::now() < deadline_) return waitTimer(deadline_);
  disarm();
  onDeadline();
}

void HttpSession::onDeadline() {
  switch (phase_) {
    case Phase::kBody:
      return cutBody();
    case Phase::kHeader: {
      // The pending read ends with operation_aborted and answers 408.
      timed_out_ = true;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    case Phase::kWrite:
      replyFailed(Error::FromCode(std::make_error_code(std::errc::timed_out), "write: i/o timeout"));
      return closeNow();
    case Phase::kIdle:
    case Phase::kLinger:
    case Phase::kHandler:
      return closeNow();
  }
}

void HttpSession::doIdleWait() {
  if (closed_) return;
  if (state_->stopping) return closeNow();
  if (buffer_.size() > 0) {
    // A pipelined request is already here.
    setActive(true);
    return beginHeader();
  }
  if (buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
  idle_ = true;
  setActive(false);
  setPhase(Phase::kIdle);
  if (!fresh_) arm(limits_.idle_timeout);
  // Read rather than wait for readability: Asio re-registers the socket with
  // epoll for every wait, and the read brings the header along.
  stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                          beast::bind_front_handler(&HttpSession::onIdleRead, shared_from_this()));
}

void HttpSession::onIdleRead(beast::error_code ec, std::size_t bytes) {
  idle_ = false;
  buffer_.commit(bytes);
  if (closed_) return;
  if (ec || state_->stopping) return closeNow();
  setActive(true);
  beginHeader();
}

void HttpSession::beginHeader() {
  head_.emplace(limits_);
  route_ = nullptr;
  body_error_ = Error();
  close_after_ = false;
  timed_out_ = false;
  reading_body_ = false;
  body_cut_ = false;
  setPhase(Phase::kHeader);
  if (!fresh_) arm(limits_.header_timeout);
  feedHeader();
}

void HttpSession::feedHeader() {
  using Outcome = RequestHeadReader::Outcome;
  switch (head_->Feed(buffer_)) {
    case Outcome::kDone:
      disarm();
      fresh_ = false;
      return onHeader();
    case Outcome::kNeedMore: {
      auto room = head_->ReadAllowance(buffer_.size());
      stream_.async_read_some(buffer_.prepare(room),
                              beast::bind_front_handler(&HttpSession::onHeaderRead, shared_from_this()));
      return;
    }
    case Outcome::kHeaderTooLarge:
      return replyAndClose(PlainTextError(http::status::request_header_fields_too_large,
                                          "431 Request Header Fields Too Large"));
    case Outcome::kUriTooLong:
      return replyAndClose(PlainTextError(http::status::uri_too_long, "414 URI Too Long"));
    case Outcome::kMalformed:
      return replyAndClose(PlainTextError(http::status::bad_request, "400 Bad Request"));
    case Outcome::kNotImplemented:
      return replyAndClose(PlainTextError(http::status::not_implemented, "501 Not Implemented"));
  }
}

void HttpSession::onHeaderRead(beast::error_code ec, std::size_t bytes) {
  if (closed_) return;
  buffer_.commit(bytes);
  if (timed_out_) {
    return replyAndClose(PlainTextError(http::status::request_timeout, "408 Request Timeout"));
  }
  if (ec) return closeNow();  // the client went away before finishing its header
  feedHeader();
}

void HttpSession::onHeader() {
  auto& parser = head_->parser();
  auto& msg = parser.get();
  head_request_ = msg.method() == http::verb::head;
  request_ = std::make_shared<Request>();
  request_->remote_address = remote_address_;
  auto target = msg.target();
  if (!SplitRequestTarget({target.data(), target.size()}, request_->path, request_->raw_query)) {
    return replyAndClose(PlainTextError(http::status::bad_request, "400 Bad Request"));
  }
  // Counted as a body in progress only once a body is read below.
  phase_ = Phase::kBody;
  route_ = state_->router.Find(request_->path);
  std::uint64_t limit = kNotFoundBodyLimit;
  if (route_ && route_->websocket) {
    if (!parser.is_done()) return replyAndClose(PlainTextError(http::status::bad_request, "400 Bad Request"));
    limit = 0;
  } else if (route_) {
    limit = route_->body_limit;
  }
  if (parser.is_done()) return dispatch();

  if (auto length = parser.content_length(); length && *length > limit) {
    // Known to be too large: answer without reading it.
    body_error_ = ErrRequestBodyTooLarge;
    close_after_ = true;
    return dispatch();
  }
  parser.body_limit(limit);
  reading_body_ = true;
  body_started_ = std::chrono::steady_clock::now();
  updateBodyDeadline(0);
  if (id_ != 0) {
    if (auto slowest = state_->EnterBody(id_)) slowest->Evict();
  }
  if (beast::iequals(msg[http::field::expect], "100-continue")) {
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, msg.version());
    phase_ = Phase::kWrite;
    arm(limits_.write_timeout);
    http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t n) {
      self->onContinue(ec, n);
    });
    return;
  }
  doReadBody();
}

void HttpSession::updateBodyDeadline(std::uint64_t received) {
  // The grace, then the minimum rate: every second past it must have
  // brought kMinBodyBytesPerSecond more.
  auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.body_progress_timeout);
  auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(received) / HttpLimits::kMinBodyBytesPerSecond));
  body_deadline_ = body_started_ + grace + earned;
}

void HttpSession::releaseBody() {
  state_->ReleaseBody(std::exchange(reserved_body_, 0));
}

void HttpSession::onContinue(beast::error_code ec, std::size_t) {
  disarm();
  if (closed_) return;
  if (ec) return closeNow();
  if (body_cut_) return replyAndClose(PlainTextError(http::status::request_timeout, "408 Request Timeout"));
  doReadBody();
}

void HttpSession::doReadBody() {
  phase_ = Phase::kBody;
  auto now = std::chrono::steady_clock::now();
  auto progress = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.body_progress_timeout);
  arm(body_deadline_ - now < progress ? std::max(body_deadline_ - now, std::chrono::steady_clock::duration::zero())
                                      : progress);
  http::async_read_some(stream_, buffer_, head_->parser(),
                        beast::bind_front_handler(&HttpSession::onBody, shared_from_this()));
}

void HttpSession::onBody(beast::error_code ec, std::size_t) {
  if (closed_) return;
  if (timed_out_) return replyAndClose(PlainTextError(http::status::request_timeout, "408 Request Timeout"));
  if (ec == http::error::body_limit) {
    disarm();
    reading_body_ = false;
    body_error_ = ErrRequestBodyTooLarge;
    close_after_ = true;
    return dispatch();
  }
  if (isEndOfStream(ec) || ec == net::error::operation_aborted) return closeNow();
  if (ec) return replyAndClose(PlainTextError(http::status::bad_request, "400 Bad Request"));
  const std::uint64_t received = head_->parser().get().body().size();
  if (!state_->BodyProgress(id_, received, &reserved_body_)) {
    disarm();
    auto res = PlainTextError(http::status::service_unavailable, "503 Service Unavailable");
    res.set(http::field::retry_after, "1");
    return replyAndClose(std::move(res));
  }
  if (!head_->parser().is_done()) {
    updateBodyDeadline(received);
    return doReadBody();
  }
  disarm();
  reading_body_ = false;
  dispatch();
}

}  // namespace qorv::remote::detail
