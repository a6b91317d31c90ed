#pragma once
// opentracker on 127.0.0.x, HTTP and UDP on one port, stopped at scope
// exit. Debian's build runs in whitelist mode: only the given info hashes
// (40 hex digits each) are tracked; announces for any other hash fail with
// "Requested download is not authorized for use with this tracker". It
// chroots into its own folder, so it must run as root (as CI does). Like
// any tracker it lists the announcer itself among the peers, and it
// randomises its intervals (about 1800 s, min interval about 900 s).

#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::testing {

class OpentrackerServer {
 public:
  explicit OpentrackerServer(const std::vector<std::string>& info_hashes_hex, std::string ip = "127.0.0.1");
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // "http://ip:port/announce", "udp://ip:port".
  std::string HTTPURL() const;
  std::string UDPURL() const;

 private:
  std::string ip_;
  int port_ = 0;
  TempDir dir_;
  Subprocess proc_;
  bool ok_ = false;
};

}  // namespace qorv::testing
