#include "support/scripted_http_server.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ftp_servers.h"

namespace qorv::testing {

ScriptedHTTPServer::ScriptedHTTPServer(std::vector<std::string> ips) {
  std::vector<std::string> argv = {"/usr/bin/python3", SupportScript("scripted_http_server.py"), dir_.File("port"),
                                   dir_.File("log")};
  argv.insert(argv.end(), ips.begin(), ips.end());
  proc_ = Subprocess(std::move(argv), dir_.File("stderr"));
  port_ = WaitForPortFile(dir_.File("port"));
  if (port_ < 0) ADD_FAILURE() << "scripted HTTP server did not start: " << dir_.Read("stderr");
}

std::vector<ScriptedHTTPServer::Hit> ScriptedHTTPServer::Hits() const {
  std::vector<Hit> hits;
  std::ifstream in(dir_.File("log"));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    hits.push_back({j.value("ip", ""), j.value("method", ""), j.value("path", ""), j.value("range", "")});
  }
  return hits;
}

}  // namespace qorv::testing
