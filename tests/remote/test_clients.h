#pragma once
// Loopback HTTP and WebSocket clients for the server tests. Each client has
// its own io_context and runs one operation at a time with a time limit, so
// a server fault fails the test instead of hanging it.

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qorv::remote::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Runs one asynchronous operation on `ioc` for at most `timeout`; on expiry
// `cancel` is called and the result is net::error::timed_out.
template <class Start>
beast::error_code RunOp(net::io_context& ioc, std::chrono::milliseconds timeout,
                        const std::function<void()>& cancel, Start start) {
  bool done = false;
  beast::error_code result;
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  ioc.run_for(timeout);
  if (!done) {
    cancel();
    ioc.restart();
    ioc.run();
    return net::error::timed_out;
  }
  return result;
}

class HttpTestClient {
 public:
  explicit HttpTestClient(int port, std::string host = "127.0.0.1")
      : host_(std::move(host)), port_(port), socket_(ioc_) {}

  beast::error_code Connect() {
    beast::error_code ec;
    socket_.connect(tcp::endpoint(net::ip::make_address(host_), port_), ec);
    return ec;
  }

  beast::error_code SendRaw(std::string data, std::chrono::milliseconds timeout = 5s) {
    auto buf = std::make_shared<std::string>(std::move(data));
    return RunOp(ioc_, timeout, [this] { cancel(); }, [&](auto done) {
      net::async_write(socket_, net::buffer(*buf), done);
    });
  }

  beast::error_code Send(http::request<http::string_body> req, std::chrono::milliseconds timeout = 5s) {
    if (!req.count(http::field::host)) req.set(http::field::host, "127.0.0.1");
    req.prepare_payload();
    return RunOp(ioc_, timeout, [this] { cancel(); }, [&](auto done) {
      http::async_write(socket_, req, done);
    });
  }

  // One response; nullopt on an error or time-out (see last_error).
  std::optional<http::response<http::string_body>> Read(std::chrono::milliseconds timeout = 5s,
                                                        bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(head);
    last_error = RunOp(ioc_, timeout, [this] { cancel(); }, [&](auto done) {
      http::async_read(socket_, buffer_, parser, done);
    });
    if (last_error) return std::nullopt;
    return parser.release();
  }

  std::optional<http::response<http::string_body>> RoundTrip(
      http::verb method, std::string target, std::string body = {},
      std::chrono::milliseconds timeout = 5s) {
    http::request<http::string_body> req{method, target, 11};
    req.body() = std::move(body);
    if (auto ec = Send(std::move(req))) {
      last_error = ec;
      return std::nullopt;
    }
    return Read(timeout, method == http::verb::head);
  }

  // True when the server ends the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      char scratch[4096];
      std::size_t n = 0;
      auto ec = RunOp(ioc_, timeout, [this] { cancel(); }, [&](auto done) {
        socket_.async_read_some(net::buffer(scratch), [&n, done](beast::error_code e, std::size_t got) mutable {
          n = got;
          done(e);
        });
      });
      if (ec == net::error::timed_out) return false;
      if (ec) return true;
    }
  }

  void Close() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket& socket() { return socket_; }
  beast::error_code last_error;

 private:
  void cancel() {
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  std::string host_;
  int port_;
  net::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

class WsTestClient {
 public:
  explicit WsTestClient(int port) : port_(port), ws_(ioc_) {}

  // Connects and upgrades; the handshake response is kept in response().
  beast::error_code Connect(const std::string& target, const std::string& origin = {},
                            int receive_buffer = 0) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.open(tcp::v4(), ec);
    if (ec) return ec;
    if (receive_buffer > 0) sock.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_.read_message_max(0);
    return RunOp(ioc_, 5s, [this] { cut(); }, [&](auto done) {
      ws_.async_handshake(response_, fmt::format("127.0.0.1:{}", port_), target, done);
    });
  }

  // One message; nullopt on an error, a close or a time-out (see last_error).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 5s) {
    beast::flat_buffer buffer;
    last_error = RunOp(ioc_, timeout, [this] { cut(); }, [&](auto done) {
      ws_.async_read(buffer, done);
    });
    if (last_error) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  beast::error_code Write(const std::string& text) {
    return RunOp(ioc_, 5s, [this] { cut(); }, [&](auto done) {
      ws_.async_write(net::buffer(text), done);
    });
  }

  beast::error_code Ping() {
    return RunOp(ioc_, 5s, [this] { cut(); }, [&](auto done) { ws_.async_ping({}, done); });
  }

  beast::error_code CloseHandshake() {
    return RunOp(ioc_, 5s, [this] { cut(); }, [&](auto done) {
      ws_.async_close(websocket::close_code::normal, done);
    });
  }

  // Reads until the server closes; the close frame's code and reason land in
  // reason(). False on a time-out.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!Read(left) && last_error != net::error::timed_out) return true;
    }
    return false;
  }

  void SetPongHandler(std::function<void()> fn) {
    ws_.control_callback([fn](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) fn();
    });
  }

  const websocket::response_type& response() const { return response_; }
  const websocket::close_reason& reason() const { return ws_.reason(); }
  beast::error_code last_error;

 private:
  void cut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  int port_;
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
};

}  // namespace qorv::remote::testing
