#pragma once
// One accepted HTTP/1.1 connection.
//
// Lives on its own strand (on the server's one I/O thread when it has only
// one, which serialises it just as well): every on_<step> below runs there. Run, Evict,
// OnServerStopping and OnServerClose may be called from any thread; they
// post onto the strand. Kept alive by the handlers of its pending
// operations and by the handler job of the request in progress; the
// server's registry holds only a weak reference.
//
// Steps of one request: wait until the socket is readable (the connection
// is idle until then), read the header under the header limits, find the
// route, read the body up to the route's limit (taking what has arrived
// from the server's body budget, under the minimum body rate and the cap
// on bodies in progress), run the handler on a handler thread while
// watching the socket for the client going away, write the reply, then
// wait for the next request or close. A WebSocket route hands the stream
// over to a WebSocketConnection instead of writing a reply.
//
// One deadline guards whichever step is waiting on the client: idle,
// header, body progress, reply write and the lingering close (the server's
// HttpLimits). A handler has no deadline of its own; its context ends when
// the client goes away. Moving the deadline is a field write: the timer
// behind it is set again only when the deadline moves before the pending
// wait, and a wait that ends before the deadline waits on, so a kept-alive
// request costs no timer system call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "remote/http_router.h"
#include "remote/http_types.h"
#include "remote/request_head_reader.h"
#include "remote/server_state.h"

namespace qorv::remote::detail {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
  ~HttpSession();

  void Run();
  // The connection cap chose this connection to make room: close it unless
  // a request has begun meanwhile.
  void Evict();
  // The server stopped accepting: close now when idle or still reading a
  // header, else after the reply.
  void OnServerStopping();
  // The server is closing: drop the connection at once.
  void OnServerClose();

 private:
  // What the connection is waiting for; decides what a deadline does.
  enum class Phase { kIdle, kHeader, kBody, kHandler, kWrite, kLinger };

  void doIdleWait();
  void onIdleRead(boost::beast::error_code ec, std::size_t bytes);
  void beginHeader();
  void feedHeader();
  void onHeaderRead(boost::beast::error_code ec, std::size_t bytes);
  void onHeader();
  void updateBodyDeadline(std::uint64_t received);
  void cutBody();
  void onContinue(boost::beast::error_code ec, std::size_t bytes);
  void doReadBody();
  void onBody(boost::beast::error_code ec, std::size_t bytes);
  void dispatch();
  void dispatchWebSocket();
  void onHandled(Response res);
  void onChecked(std::optional<Response> res);
  void startWatch();
  void onWatch(boost::beast::error_code ec, std::size_t bytes);
  void doWrite(Response res);
  void onWrite(boost::beast::error_code ec, std::size_t bytes);
  void afterReply();
  void doLingerClose();
  void onLinger(boost::beast::error_code ec, std::size_t bytes);
  void upgrade();
  void replyAndClose(Response res);
  void replyFailed(const Error& err);
  void closeNow();
  void setActive(bool active);
  void setPhase(Phase phase);
  void arm(std::chrono::steady_clock::duration timeout);
  void disarm();
  void stopTimer();
  void waitTimer(std::chrono::steady_clock::time_point at);
  void onTimer(boost::beast::error_code ec);
  void onDeadline();
  void releaseBody();

  // Set at construction.
  std::shared_ptr<ServerState> state_;
  const HttpLimits& limits_;  // owned by state_
  std::uint64_t id_ = 0;      // 0: never registered
  std::string remote_address_;
  const boost::asio::any_io_executor executor_;  // the connection's strand

  // Strand only.
  boost::beast::tcp_stream stream_;  // without timeouts of its own
  boost::beast::flat_buffer buffer_;  // must persist between reads (pipelining)
  boost::asio::steady_timer timer_;
  // When the current step runs out; max() while no step waits on the client.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timer_at_;  // when the pending wait ends
  bool timer_waiting_ = false;                      // a wait is pending, ending at timer_at_
  std::chrono::steady_clock::time_point body_started_;
  std::chrono::steady_clock::time_point body_deadline_;
  Phase phase_ = Phase::kIdle;
  std::optional<RequestHeadReader> head_;  // the request being read
  const Route* route_ = nullptr;           // the current request's route
  std::shared_ptr<Request> request_;       // the current request while it is handled
  std::shared_ptr<Response> response_;     // must persist until written
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string linger_buffer_;
  std::chrono::steady_clock::time_point linger_until_{};  // the end of a lingering close
  Error body_error_;
  std::uint64_t reserved_body_ = 0;  // taken from the server's body budget
  bool fresh_ = true;          // no request read yet: the accept time starts the header deadline
  bool timed_out_ = false;     // the deadline cut the pending read
  bool reading_body_ = false;  // a request body is being read (counted by EnterBody)
  bool body_cut_ = false;      // the body's deadline or the body cap ends it
  bool head_request_ = false;
  bool keep_alive_ = false;
  bool close_after_ = false;   // the request leaves the stream unusable
  bool idle_ = false;          // waiting for the first byte of a request
  bool active_ = false;        // counted in state_->active
  bool watching_ = false;      // a watch read is pending
  bool resume_after_watch_ = false;  // the reply is out; go on when the watch ends
  bool linger_after_watch_ = false;  // the reply is out; close when the watch ends
  bool client_gone_ = false;   // reset or failed: a reply would go nowhere
  bool peer_shut_ = false;     // the client shut its sending side; it still reads
  bool reply_failed_ = false;  // on_reply_failed was called
  bool closed_ = false;
  bool upgraded_ = false;
};

}  // namespace qorv::remote::detail
