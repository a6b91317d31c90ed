/*
 * Runs a real opentracker as a child process for the length of a test. The constructor checks the
 * preconditions, writes the whitelist into a temporary folder, picks a port and starts the
 * program, then waits in two stages: for the port to open, and for the first listed hash to be
 * accepted. A failure on the way is reported to gtest and leaves ok() false, so tests should check
 * ok() before using the URLs.
 */
#include "torrent/support/opentracker_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qorv::testing {

namespace {

// A TCP port that is free for UDP too on `ip`.
int freeDualPort(const std::string& ip) {
  // FreePort supplies a TCP candidate and a trial bind tests it for UDP. The probe socket is
  // closed again because opentracker must bind the port itself. Gives 0 after 50 failed tries. The
  // address must be IPv4.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = FreePort(ip);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// One plain HTTP exchange on loopback; the reply's text ("" on failure).
std::string httpGet(const std::string& ip, int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A one-second receive timeout, so a server that accepts but stays silent cannot hang the test;
  // whatever arrived by then is returned.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    // HTTP/1.0 without keep-alive has the server close after its reply, which is what ends the
    // read loop below.
    std::string req = "GET " + target + " HTTP/1.0\r\nHost: " + ip + "\r\n\r\n";
    // MSG_NOSIGNAL makes a connection closed by the peer an error return instead of a SIGPIPE that
    // would kill the test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Puts "%" before each pair of digits, so "0aff" becomes "%0a%ff". An odd last digit is dropped.
std::string escapeHexHash(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += "%" + hex.substr(i, 2);
  return out;
}

}  // namespace

OpentrackerServer::OpentrackerServer(const std::vector<std::string>& info_hashes_hex, std::string ip)
    : ip_(std::move(ip)) {
  if (!HaveProgram("opentracker")) {
    ADD_FAILURE() << "opentracker is not installed";
    return;
  }
  if (::geteuid() != 0) {
    ADD_FAILURE() << "opentracker chroots into its folder and must run as root";
    return;
  }
  std::string list;
  for (const auto& h : info_hashes_hex) list += h + "\n";
  dir_.Write("whitelist", list);
  // It drops to "nobody" after the chroot and reads the list from there.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(dir_.File("whitelist").c_str(), 0644);
  port_ = freeDualPort(ip_);
  std::string port = std::to_string(port_);
  // "/whitelist" is the path as seen after the chroot into the -d folder, not a path on the host.
  // HTTP and UDP get the same port number.
  proc_ = Subprocess({"opentracker", "-i", ip_, "-p", port, "-P", port, "-d", dir_.path(), "-w", "/whitelist"},
                     dir_.File("opentracker.log"));
  ok_ = WaitForPort(ip_, port_);
  if (!ok_) {
    ADD_FAILURE() << "opentracker did not start: " << dir_.Read("opentracker.log");
    return;
  }
  // It loads the whitelist in the background after it starts listening:
  // wait until a "stopped" announce (which adds no peer) is accepted.
  if (info_hashes_hex.empty()) return;
  const std::string target = "/announce?info_hash=" + escapeHexHash(info_hashes_hex[0]) +
                             "&peer_id=-QV0100-whitelistpro&port=1&uploaded=0&downloaded=0&left=0&event=stopped";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::string reply = httpGet(ip_, port_, target);
    // Both tests are needed, since a refusal may arrive as a failure text in a normal reply. An
    // empty reply from a failed exchange lacks " 200 " and so leads to another try.
    if (reply.find(" 200 ") != std::string::npos && reply.find("not authorized") == std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The open port had already set ok_ to true, so it must be taken back here.
      ok_ = false;
      ADD_FAILURE() << "opentracker never accepted its whitelist: " << reply;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string OpentrackerServer::HTTPURL() const { return "http://" + ip_ + ":" + std::to_string(port_) + "/announce"; }
std::string OpentrackerServer::UDPURL() const { return "udp://" + ip_ + ":" + std::to_string(port_); }

}  // namespace qorv::testing
