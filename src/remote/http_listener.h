#pragma once
// The listening socket of an HttpServer and its accept loop.
//
// Open binds synchronously on the caller's thread before any asynchronous
// work exists. After Run, the acceptor lives on its own strand; Close posts
// onto it and waits, so it must not be called from an I/O thread. Each
// accepted socket gets a strand of its own and an HttpSession. A server
// with a single I/O thread needs no strands: the thread itself serialises
// every connection, and a strand would only add a queue hop to each
// completion. Transient
// accept failures (out of descriptors, aborted handshakes) are retried with
// a growing pause; any other failure ends the loop and is reported through
// `on_error`. Held by the HttpServer and by its own pending operations.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.h"
#include "remote/server_state.h"

namespace qorv::remote::detail {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `one_thread`: `ioc` is run by one thread only.
  Listener(boost::asio::io_context& ioc, std::shared_ptr<ServerState> state,
           std::function<void(const Error&)> on_error, bool one_thread);

  // `address` names the endpoint in error texts.
  Status Open(const boost::asio::ip::tcp::endpoint& endpoint, const std::string& address);
  int Port() const;
  void Run();
  void Close();

 private:
  void doAccept();
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  // Set at construction.
  boost::asio::io_context& ioc_;
  const std::shared_ptr<ServerState> state_;
  const std::function<void(const Error&)> on_error_;
  std::string address_;

  // Strand only (after Run).
  const bool one_thread_;
  const boost::asio::any_io_executor strand_;  // the io_context itself with one thread
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  bool closed_ = false;
};

}  // namespace qorv::remote::detail
