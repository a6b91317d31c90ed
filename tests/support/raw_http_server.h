#pragma once
// An in-process HTTP/1.1 server on 127.0.0.x whose answers the test writes
// byte for byte (wrong Content-Range, short bodies, withheld headers...).
// Each connection runs on a thread of its own; every request head received
// is recorded raw, so tests can check exactly what reached the wire.
// Stopped and joined at scope exit.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorv::testing {

class RawHTTPServer {
 public:
  struct Reply {
    std::string bytes;        // written as they are
    bool hang = false;        // write `bytes`, then hold the connection until stop
    bool keep_open = false;   // read the next request on the same connection
    std::string tail{};       // written `tail_after` after `bytes`, in a segment of its own
    std::chrono::milliseconds tail_after{0};
    bool drip_tail = false;   // the tail one byte at a time, `tail_after` before each
  };
  // Called on the connection's thread with the raw request head.
  using Handler = std::function<Reply(const std::string& request_head)>;

  explicit RawHTTPServer(Handler handler, std::string ip = "127.0.0.1");
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;

  int port() const { return port_; }
  const std::string& ip() const { return ip_; }
  std::string URL(const std::string& path) const;
  std::vector<std::string> Requests() const;
  int Connections() const { return connections_.load(); }

  // "HTTP/1.1 <status>\r\n<headers>[Content-Length: n\r\n]\r\n<body>".
  static std::string Response(const std::string& status, const std::vector<std::string>& headers,
                              const std::string& body, bool with_length = true);

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  std::string ip_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;      // guarded by mu_
  std::vector<std::string> requests_;     // guarded by mu_
};

}  // namespace qorv::testing
