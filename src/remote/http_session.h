#pragma once
// One accepted HTTP/1.1 connection.
//
// Lives on its own strand: every on_<step> below runs there. Run,
// OnServerStopping and OnServerClose may be called from any thread; they
// post onto the strand. Kept alive by the handlers of its pending
// operations and by the handler job of the request in progress; the
// server's registry holds only a weak reference.
//
// Steps of one request: wait until the socket is readable (the connection
// is idle until then), read the header, find the route, read the body up to
// the route's limit, run the handler on a handler thread while watching the
// socket for the client going away, write the reply, then wait for the next
// request or close. A WebSocket route hands the stream over to a
// WebSocketConnection instead of writing a reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "remote/http_router.h"
#include "remote/http_types.h"
#include "remote/server_state.h"

namespace qorv::remote::detail {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
  ~HttpSession();

  void Run();
  // The server stopped accepting: close now when idle, else after the reply.
  void OnServerStopping();
  // The server is closing: drop the connection at once.
  void OnServerClose();

 private:
  void doIdleWait();
  void onReadable(boost::beast::error_code ec);
  void doReadHeader();
  void onHeader(boost::beast::error_code ec, std::size_t bytes);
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
  void closeNow();
  void setActive(bool active);

  // Set at construction.
  std::shared_ptr<ServerState> state_;
  std::uint64_t id_ = 0;
  std::string remote_address_;
  const boost::asio::any_io_executor executor_;  // the connection's strand

  // Strand only.
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;  // must persist between reads (pipelining)
  std::optional<http::request_parser<http::string_body>> parser_;
  const Route* route_ = nullptr;           // the current request's route
  std::shared_ptr<Request> request_;       // the current request while it is handled
  std::shared_ptr<Response> response_;     // must persist until written
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string linger_buffer_;
  Error body_error_;
  bool head_request_ = false;
  bool keep_alive_ = false;
  bool close_after_ = false;   // the request leaves the stream unusable
  bool idle_ = false;          // waiting for the first byte of a request
  bool active_ = false;        // counted in state_->active
  bool watching_ = false;      // a watch read is pending
  bool resume_after_watch_ = false;  // the reply is out; go on when the watch ends
  bool linger_after_watch_ = false;  // the reply is out; close when the watch ends
  bool client_gone_ = false;
  bool closed_ = false;
  bool upgraded_ = false;
};

}  // namespace qorv::remote::detail
