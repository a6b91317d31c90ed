#pragma once
// Peer programs for network tests, each on 127.0.0.x with a free port and
// stopped at scope exit: a DNS server (python3-dnslib under
// /usr/bin/python3) answering a fixed zone, tinyproxy (HTTP proxy,
// optionally with Basic authorization) and microsocks (SOCKS5, optionally
// with user name and password). A missing program fails the test loudly.

#include <map>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::testing {

// Name -> addresses in answer order.
using DNSZone = std::map<std::string, std::vector<std::string>>;

class DNSTestServer {
 public:
  explicit DNSTestServer(const DNSZone& zone, std::string ip = "127.0.0.1");
  bool ok() const { return ok_; }
  // "ip:port", as a resolver's server list takes it.
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }

 private:
  std::string ip_;
  int port_ = 0;
  TempDir dir_;
  Subprocess proc_;
  bool ok_ = false;
};

class TinyproxyServer {
 public:
  // Basic authorization is required when `user` is not empty.
  explicit TinyproxyServer(std::string user = {}, std::string password = {}, std::string ip = "127.0.0.1");
  bool ok() const { return ok_; }
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }

 private:
  std::string ip_;
  int port_ = 0;
  TempDir dir_;
  Subprocess proc_;
  bool ok_ = false;
};

class MicrosocksServer {
 public:
  explicit MicrosocksServer(std::string user = {}, std::string password = {}, std::string ip = "127.0.0.1");
  bool ok() const { return ok_; }
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  // The "host:port" of every connection it made for a client, in order
  // (from its log).
  std::vector<std::string> ConnectedTargets() const;

 private:
  std::string ip_;
  int port_ = 0;
  TempDir dir_;
  Subprocess proc_;
  bool ok_ = false;
};

}  // namespace qorv::testing
