#pragma once
// A real nginx serving a folder over HTTP/1.1 on 127.0.0.x (byte ranges,
// keep-alive, optional limit_rate), started in a private prefix folder and
// stopped at scope exit. The access log records, per request:
//   <connection serial> <request number on it> <status> <body bytes sent> "<Range>" <uri>
// so tests can count connections and see what was served. Fails the test
// loudly when nginx is missing.

#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::testing {

struct NginxOptions {
  std::string ip = "127.0.0.1";
  std::string limit_rate{};        // nginx syntax ("512k"); empty: none
  std::string extra_server_config{};  // directives inside server { }
};

class NginxServer {
 public:
  explicit NginxServer(std::string root, NginxOptions options = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& ip() const { return options_.ip; }
  int port() const { return port_; }
  // "http://ip:port" + path.
  std::string URL(const std::string& path) const;

  struct LogLine {
    long connection = 0;
    long request_on_connection = 0;
    int status = 0;
    long long bytes_sent = 0;
    std::string range;
    std::string uri;
  };
  std::vector<LogLine> AccessLog() const;

 private:
  std::string root_;
  NginxOptions options_;
  TempDir prefix_;
  Subprocess proc_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace qorv::testing
