#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace qorv::testing {

namespace {

// Waits up to 100 ms for `fd` to become readable; lets loops check stop.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

}  // namespace

RawHTTPServer::RawHTTPServer(Handler handler, std::string ip) : handler_(std::move(handler)), ip_(std::move(ip)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 128);
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawHTTPServer::~RawHTTPServer() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

std::string RawHTTPServer::URL(const std::string& path) const {
  return "http://" + ip_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> RawHTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string RawHTTPServer::Response(const std::string& status, const std::vector<std::string>& headers,
                                    const std::string& body, bool with_length) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

void RawHTTPServer::acceptLoop() {
  while (!stop_) {
    if (!readable(listen_fd_)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawHTTPServer::serve(int fd) {
  std::string buf;
  while (!stop_) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (stop_) break;
      if (!readable(fd)) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(tmp, n);
    }
    if (stop_) break;
    std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    Reply reply = handler_(head);
    // False once the client is gone.
    auto sendAll = [fd](std::string_view bytes) {
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += n;
      }
      return true;
    };
    if (!reply.tail.empty()) {
      // The tail leaves when it is written, not once the client has
      // acknowledged the first segment (which it may delay by 40 ms).
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    bool open = sendAll(reply.bytes);
    const std::string_view tail = reply.tail;
    const size_t step = reply.drip_tail ? 1 : tail.size();
    for (size_t off = 0; open && !stop_ && off < tail.size(); off += step) {
      std::this_thread::sleep_for(reply.tail_after);
      open = sendAll(tail.substr(off, step));
    }
    if (reply.hang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    if (!reply.keep_open) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace qorv::testing
