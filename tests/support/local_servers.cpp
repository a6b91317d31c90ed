#include "support/local_servers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "qorv_paths/QORV_TEST_SUPPORT_DIR.h"

namespace qorv::testing {

namespace {

std::string zoneJSON(const std::map<std::string, std::vector<std::string>>& zone) {
  std::string out = "{";
  for (const auto& [name, ips] : zone) {
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":[";
    for (size_t i = 0; i < ips.size(); ++i) out += (i ? ",\"" : "\"") + ips[i] + "\"";
    out += "]";
  }
  return out + "}";
}

}  // namespace

DNSTestServer::DNSTestServer(const DNSZone& zone, std::string ip)
    : ip_(std::move(ip)) {
  const std::string python = "/usr/bin/python3";
  if (!HaveProgram(python)) {
    ADD_FAILURE() << "/usr/bin/python3 with python3-dnslib is required";
    return;
  }
  port_ = FreePort(ip_);
  proc_ = Subprocess({python, std::string(QORV_TEST_SUPPORT_DIR) + "/dns_server.py", ip_, std::to_string(port_), zoneJSON(zone)},
                     dir_.File("dns.log"));
  ok_ = WaitForPort(ip_, port_);
  if (!ok_) ADD_FAILURE() << "DNS test server did not start: " << dir_.Read("dns.log");
}

TinyproxyServer::TinyproxyServer(std::string user, std::string password, std::string ip) : ip_(std::move(ip)) {
  if (!HaveProgram("tinyproxy")) {
    ADD_FAILURE() << "tinyproxy is not installed";
    return;
  }
  port_ = FreePort(ip_);
  std::ostringstream conf;
  conf << "Port " << port_ << "\nListen " << ip_ << "\nTimeout 60\nMaxClients 200\n"
       << "Allow 127.0.0.0/8\nLogLevel Info\nLogFile \"" << dir_.File("tinyproxy.log") << "\"\n"
       << "PidFile \"" << dir_.File("tinyproxy.pid") << "\"\nDisableViaHeader Yes\n";
  if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
  dir_.Write("tinyproxy.conf", conf.str());
  proc_ = Subprocess({"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf")}, dir_.File("stderr.log"));
  ok_ = WaitForPort(ip_, port_);
  if (!ok_) ADD_FAILURE() << "tinyproxy did not start: " << dir_.Read("stderr.log");
}

MicrosocksServer::MicrosocksServer(std::string user, std::string password, std::string ip) : ip_(std::move(ip)) {
  if (!HaveProgram("microsocks")) {
    ADD_FAILURE() << "microsocks is not installed";
    return;
  }
  port_ = FreePort(ip_);
  std::vector<std::string> argv = {"microsocks", "-i", ip_, "-p", std::to_string(port_)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  proc_ = Subprocess(argv, dir_.File("stderr.log"));
  ok_ = WaitForPort(ip_, port_);
  if (!ok_) ADD_FAILURE() << "microsocks did not start: " << dir_.Read("stderr.log");
}

std::vector<std::string> MicrosocksServer::ConnectedTargets() const {
  // Lines read "client[N] ip: connected to host:port".
  static constexpr std::string_view kMarker = ": connected to ";
  std::vector<std::string> out;
  std::string log = dir_.Read("stderr.log");
  size_t pos = 0;
  while ((pos = log.find(kMarker, pos)) != std::string::npos) {
    pos += kMarker.size();
    size_t end = log.find('\n', pos);
    out.push_back(log.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
  }
  return out;
}

}  // namespace qorv::testing
