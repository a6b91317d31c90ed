/*
 * Accepts TCP connections in a loop with one step outstanding at a time, an accept or a backoff
 * wait, and starts an HttpSession for each accepted socket. doAccept begins an accept; onAccept
 * judges the result and leads back to doAccept, directly or through the timer. Open must succeed
 * before Run, and closed_, once set on strand_, breaks the cycle.
 */
#include "remote/http_listener.h"

#include <cerrno>
#include <future>

#include <boost/asio/post.hpp>

#include "base/panic_safe.h"
#include "remote/asio_error.h"
#include "remote/http_session.h"

namespace qorv::remote::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

// Failures of one accept that say nothing about the listener itself.
bool isTransient(const boost::system::error_code& ec) {
  // Errno values only have meaning in the system category; an equal number from another category
  // counts as fatal.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}
}  // namespace

Listener::Listener(net::io_context& ioc, std::shared_ptr<ServerState> state,
                   std::function<void(const Error&)> on_error, bool one_thread)
    : ioc_(ioc),
      state_(std::move(state)),
      on_error_(std::move(on_error)),
      one_thread_(one_thread),
      strand_(one_thread ? net::any_io_executor(ioc.get_executor()) : net::any_io_executor(net::make_strand(ioc))),
      acceptor_(strand_),
      backoff_timer_(strand_) {}

Status Listener::Open(const tcp::endpoint& endpoint, const std::string& address) {
  address_ = address;
  boost::system::error_code ec;
  auto fail = [&](std::string_view step) {
    // The close gets its own error code so that ec still holds the failed step's error for the
    // message.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return Fail(Error::FromCode(ToStdError(ec), fmt::format("listen tcp {}: {}: {}", address, step, ec.message())));
  };
  if (acceptor_.open(endpoint.protocol(), ec); ec) return fail("socket");
  if (acceptor_.set_option(net::socket_base::reuse_address(true), ec); ec) return fail("setsockopt");
  if (acceptor_.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return Ok();
}

// Reads the endpoint back from the socket, so after binding port 0 this is the port the system
// picked; 0 means it could not be read.
int Listener::Port() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::Run() {
  net::post(strand_, [self = shared_from_this()] { self->doAccept(); });
}

void Listener::Close() {
  std::promise<void> done;
  auto future = done.get_future();
  // Capturing done by reference works because this function waits until the handler has run, which
  // needs a thread running ioc_.
  net::post(strand_, [self = shared_from_this(), &done] {
    self->closed_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->backoff_timer_.cancel();
    done.set_value();
  });
  future.wait();
}

void Listener::doAccept() {
  if (closed_) return;
  auto executor = one_thread_ ? net::any_io_executor(ioc_.get_executor()) : net::any_io_executor(net::make_strand(ioc_));
  // The executor passed here belongs to the new socket; the completion handler still runs on
  // strand_, the acceptor's own executor.
  acceptor_.async_accept(executor, [self = shared_from_this()](
                                                      boost::system::error_code ec, tcp::socket s) {
    self->onAccept(ec, std::move(s));
  });
}

void Listener::onAccept(boost::system::error_code ec, tcp::socket socket) {
  // Close ends a pending accept with an aborted error, which is not transient; without this check
  // an ordinary stop would be reported through on_error_.
  if (closed_) return;
  if (ec && isTransient(ec)) {
    // Consecutive failures pause 5, 10, 20 and so on up to 640 ms, then 1000 rather than 1280; a
    // successful accept resets this to zero.
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
    backoff_timer_.expires_after(backoff_);
    backoff_timer_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      if (!wait_ec) self->doAccept();
    });
    return;
  }
  if (ec) {
    closed_ = true;
    state_->running = false;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (on_error_) {
      // Not on this strand: the callback may wait for a lock that a Stop
      // holds while it waits for this very strand.
      auto err = Error::FromCode(ToStdError(ec), fmt::format("accept tcp {}: {}", address_, ec.message()));
      state_->pool.Submit([fn = on_error_, err] { (void)RunSafe("accept", [&] { fn(err); }); });
    }
    return;
  }
  backoff_ = std::chrono::milliseconds{0};
  // While stopping, the socket is dropped, which closes it, and the loop goes on until Close ends
  // it.
  if (!state_->stopping) {
    // A reply goes out in several writes when it is large; Nagle would hold
    // the last of them for the client's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), state_)->Run();
  }
  doAccept();
}

}  // namespace qorv::remote::detail
