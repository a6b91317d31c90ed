#pragma once
// A minimal JSON-RPC client for the app tests: one POST to "/jsonrpc" on
// loopback per call, with "Connection: close", so a test sees the first
// answer a freshly started server gives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace qorv::app::testing {

// The whole HTTP reply, or nullopt when nothing accepts on the port.
inline std::optional<std::string> PostRPC(int port, const std::string& body,
                                          std::chrono::seconds timeout = std::chrono::seconds(30)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Sends one call and, while no reply has come, polls `leave`; once it says
// so the connection is closed unanswered. Gives the whole reply when it came
// first (or the limit passed), nullopt when the client left or nothing
// accepted.
inline std::optional<std::string> PostRPCUntil(int port, const std::string& body, const std::function<bool()>& leave,
                                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (out.empty() && leave()) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// The JSON body of a reply; null when there is none.
inline Json ReplyBody(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return Json();
  auto j = ParseJson(std::string_view(reply).substr(at + 4));
  return j ? *j : Json();
}

// One call's request body: {"jsonrpc":"2.0","id":"q","method":...,"params":[token, ...]}.
inline std::string RPCBody(const std::string& method, const std::string& token, Json params = Json::array()) {
  Json p = Json::array();
  p.push_back("token:" + token);
  for (auto& v : params) p.push_back(v);
  Json j = {{"jsonrpc", "2.0"}, {"id", "q"}, {"method", method}, {"params", p}};
  return j.dump();
}

}  // namespace qorv::app::testing
