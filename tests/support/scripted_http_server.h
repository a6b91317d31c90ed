#pragma once
// The scripted HTTP server of the probe tests (scripted_http_server.py): one
// process listening on several loopback addresses with one port, answering
// by the first path element and logging every request. A server that cannot
// start leaves port() at -1, and the test using it fails loudly.

#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::testing {

class ScriptedHTTPServer {
 public:
  struct Hit {
    std::string ip, method, path, range;
  };

  explicit ScriptedHTTPServer(std::vector<std::string> ips);
  int port() const { return port_; }
  // Every request so far, in order.
  std::vector<Hit> Hits() const;

 private:
  TempDir dir_;
  Subprocess proc_;
  int port_ = -1;
};

}  // namespace qorv::testing
