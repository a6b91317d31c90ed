#include "support/nginx_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qorv::testing {

NginxServer::NginxServer(std::string root, NginxOptions options) : root_(std::move(root)), options_(std::move(options)) {
  if (!HaveProgram("nginx") && !HaveProgram("/usr/sbin/nginx")) {
    ADD_FAILURE() << "nginx is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  port_ = FreePort(options_.ip);
  const std::string& p = prefix_.path();
  std::ostringstream conf;
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << p << "/nginx.pid;\nerror_log " << p << "/error.log warn;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n"
       << "  log_format qorv '$connection $connection_requests $status $body_bytes_sent \"$http_range\" $request_uri';\n"
       << "  access_log " << p << "/access.log qorv;\n"
       << "  client_body_temp_path " << p << "/client_temp;\n  proxy_temp_path " << p << "/proxy_temp;\n"
       << "  fastcgi_temp_path " << p << "/fastcgi_temp;\n  uwsgi_temp_path " << p << "/uwsgi_temp;\n"
       << "  scgi_temp_path " << p << "/scgi_temp;\n"
       << "  default_type application/octet-stream;\n"
       << "  sendfile on;\n  keepalive_requests 100000;\n  keepalive_timeout 75s;\n"
       << "  server {\n    listen " << options_.ip << ":" << port_ << ";\n    root " << root_ << ";\n";
  if (!options_.limit_rate.empty()) conf << "    limit_rate " << options_.limit_rate << ";\n";
  conf << "    " << options_.extra_server_config << "\n  }\n}\n";
  prefix_.Write("nginx.conf", conf.str());
  std::string bin = HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
  proc_ = Subprocess({bin, "-p", p, "-c", prefix_.File("nginx.conf")}, prefix_.File("stderr.log"));
  ok_ = WaitForPort(options_.ip, port_);
  if (!ok_) ADD_FAILURE() << "nginx did not start: " << prefix_.Read("stderr.log");
}

NginxServer::~NginxServer() = default;

std::string NginxServer::URL(const std::string& path) const {
  return "http://" + options_.ip + ":" + std::to_string(port_) + path;
}

std::vector<NginxServer::LogLine> NginxServer::AccessLog() const {
  std::vector<LogLine> out;
  std::ifstream in(prefix_.File("access.log"));
  std::string line;
  while (std::getline(in, line)) {
    LogLine l;
    std::istringstream s(line);
    s >> l.connection >> l.request_on_connection >> l.status >> l.bytes_sent;
    std::string rest;
    std::getline(s, rest);
    auto q1 = rest.find('"'), q2 = rest.find('"', q1 + 1);
    if (q1 != std::string::npos && q2 != std::string::npos) {
      l.range = rest.substr(q1 + 1, q2 - q1 - 1);
      if (l.range == "-") l.range.clear();
      l.uri = rest.substr(q2 + 2);
    }
    out.push_back(l);
  }
  return out;
}

}  // namespace qorv::testing
