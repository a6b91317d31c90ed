#include "torrent/support/opentracker_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <unistd.h>

namespace qorv::testing {

namespace {

// A TCP port that is free for UDP too on `ip`.
int freeDualPort(const std::string& ip) {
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
  proc_ = Subprocess({"opentracker", "-i", ip_, "-p", port, "-P", port, "-d", dir_.path(), "-w", "/whitelist"},
                     dir_.File("opentracker.log"));
  ok_ = WaitForPort(ip_, port_);
  if (!ok_) ADD_FAILURE() << "opentracker did not start: " << dir_.Read("opentracker.log");
}

std::string OpentrackerServer::HTTPURL() const { return "http://" + ip_ + ":" + std::to_string(port_) + "/announce"; }
std::string OpentrackerServer::UDPURL() const { return "udp://" + ip_ + ":" + std::to_string(port_); }

}  // namespace qorv::testing
