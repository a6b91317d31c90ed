#pragma once
// One accepted WebSocket client of the server.
//
// The stream lives on the strand of the HTTP connection it was upgraded
// from; all socket work happens there. TrySend, Close, IsClosed and
// OnClosed are thread-safe and never block: TrySend offers a text message
// to the client's bounded queue and tells at once whether it was taken, and
// one writer on the strand sends the queue in order, one message in flight.
// The client stream is one-way: a data message from the peer closes the
// connection with 1008 (policy violation). Pings are answered and the
// peer's close is completed by the stream.
//
// Shared ownership: the server keeps only a weak reference; whoever wants
// to send (the route's on_open, a WebSocketHub) keeps a shared_ptr. The
// object may outlive its server; it then reports itself closed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.h"
#include "remote/http_types.h"
#include "remote/websocket_route.h"

namespace qorv::remote {

namespace detail {
class HttpSession;
struct ServerState;
}  // namespace detail

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  enum class SendResult {
    kQueued,
    kQueueFull,  // the client is queue_capacity messages behind
    kClosed,     // closing or closed; nothing more is sent
  };

  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Queues one text message. The shared form lets a broadcast hand the same
  // text to every client without copying it.
  SendResult TrySend(std::string text);
  SendResult TrySend(std::shared_ptr<const std::string> text);

  // Starts the close handshake with the code and reason (cut to the 123
  // bytes a close frame can carry). The first close wins; later calls do
  // nothing. Messages still queued are dropped.
  void Close(std::uint16_t code, std::string_view reason);

  bool IsClosed() const;
  // Runs fn once the connection has ended (read side finished, socket
  // closed): on the connection's strand, or at once on the caller when it
  // already has. fn must not block.
  void OnClosed(std::function<void()> fn);

  const std::string& RemoteAddress() const { return remote_address_; }

 private:
  friend class detail::HttpSession;
  friend class HttpServer;

  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  WebSocketConnection(boost::beast::tcp_stream stream, std::shared_ptr<const WebSocketRoute> route,
                      std::shared_ptr<detail::ServerState> state,
                      std::shared_ptr<Request> request);

  // Strand steps.
  void start();
  void onAccept(boost::beast::error_code ec);
  void doRead();
  void onRead(boost::beast::error_code ec, std::size_t bytes);
  void doWrite();
  void onWrite(boost::beast::error_code ec, std::size_t bytes);
  void onWriteTimeout(boost::beast::error_code ec, std::uint64_t generation);
  void doClose(std::uint16_t code, std::string reason);
  void reportWriteError(Error err);  // once per connection
  void closeAfterWriteFailure();
  void onClose(boost::beast::error_code ec);
  void abort();
  void maybeFinish();
  // Any thread: cut the connection (the server is closing).
  void Abort();
  // Destroys the socket, stream and timers; the server calls it once its
  // I/O threads have stopped, since none of them may outlive the
  // io_context. The object stays usable and reports itself closed.
  void releaseIo();

  struct Io {
    explicit Io(boost::beast::tcp_stream stream)
        : ws(std::move(stream)), write_timer(ws.get_executor()), close_timer(ws.get_executor()) {}
    Stream ws;
    boost::asio::steady_timer write_timer;
    boost::asio::steady_timer close_timer;
    boost::beast::flat_buffer read_buffer;
  };

  // Set at construction.
  const std::shared_ptr<const WebSocketRoute> route_;
  const std::shared_ptr<detail::ServerState> state_;
  std::uint64_t id_ = 0;
  std::string remote_address_;

  // Used on the strand only; the pointer itself changes only under mu_,
  // once no strand code can run any more.
  std::unique_ptr<Io> io_;
  // Strand only.
  std::shared_ptr<Request> request_;              // until on_open has run
  std::shared_ptr<const std::string> writing_;    // must persist while written
  std::uint64_t write_generation_ = 0;
  bool open_ = false;
  bool reading_ = false;
  bool close_started_ = false;
  bool close_pending_ = false;
  bool aborted_ = false;
  bool write_timed_out_ = false;
  bool write_error_reported_ = false;

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_; no more sends
  bool close_requested_ = false;  // guarded by mu_
  bool write_scheduled_ = false;  // guarded by mu_; a writer run is posted or running
  bool finished_ = false;         // guarded by mu_
  std::vector<std::function<void()>> on_closed_;  // guarded by mu_
};

}  // namespace qorv::remote
