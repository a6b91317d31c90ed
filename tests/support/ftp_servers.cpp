/*
 * Starts FTP servers as child processes for tests and builds URLs to reach them. The two Python
 * servers report their port through a file, while vsftpd gets a port picked beforehand in its
 * configuration. Each constructor waits until the port is known or answers; if that fails, port_
 * is -1 and a test failure quotes what the child wrote. The files live in the server object's own
 * folder, dir_.
 */
#include "support/ftp_servers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qorv_paths/QORV_TEST_SUPPORT_DIR.h"

namespace qorv::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's modules import only here

// An IPv6 address needs brackets in a URL so its colons are not read as the port separator: ::1
// becomes [::1]. Other hosts pass unchanged.
std::string urlHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// A file that does not exist reads as empty text, which the polling functions take as "not yet".
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string SupportScript(const std::string& name) { return std::string(QORV_TEST_SUPPORT_DIR) + "/" + name; }

int WaitForPortFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readText(path);
    // The first non-empty text is taken as the whole number, so the script has to write it in one
    // step. A trailing newline does no harm to atoi.
    if (!text.empty()) return std::atoi(text.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

ScriptedFTPServer::ScriptedFTPServer(std::string host, std::string scenario_json) : host_(std::move(host)) {
  proc_ = Subprocess({kPython, SupportScript("ftp_scripted_server.py"), host_, dir_.File("port"), dir_.File("log"),
                      std::move(scenario_json)},
                     dir_.File("stderr"));
  port_ = WaitForPortFile(dir_.File("port"));
  if (port_ < 0) ADD_FAILURE() << "scripted FTP server did not start: " << readText(dir_.File("stderr"));
}

// The slash is added here, so `path` is given without a leading one.
std::string ScriptedFTPServer::URL(std::string_view path) const {
  return "ftp://" + urlHost(host_) + ":" + std::to_string(port_) + "/" + std::string(path);
}

// Reads the log again on each call, so the result is a snapshot that can grow while the server
// runs.
std::vector<std::string> ScriptedFTPServer::Commands() const {
  std::vector<std::string> lines;
  std::istringstream in(readText(dir_.File("log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log is checked before the clock, so even a zero timeout gets one look.
bool ScriptedFTPServer::WaitForCommand(std::string_view prefix, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& line : Commands()) {
      if (line.starts_with(prefix)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

PyFTPServer::PyFTPServer(std::string host, std::string root, std::string user, std::string password)
    : host_(std::move(host)) {
  proc_ = Subprocess({kPython, SupportScript("ftp_pyftpdlib_server.py"), host_, dir_.File("port"), std::move(root),
                      std::move(user), std::move(password)},
                     dir_.File("stderr"));
  port_ = WaitForPortFile(dir_.File("port"));
  if (port_ < 0) ADD_FAILURE() << "pyftpdlib server did not start (python3-pyftpdlib under /usr/bin/python3?): "
                               << readText(dir_.File("stderr"));
}

std::string PyFTPServer::URL(std::string_view path) const {
  return "ftp://" + urlHost(host_) + ":" + std::to_string(port_) + "/" + std::string(path);
}

VsftpdServer::VsftpdServer(std::string host, std::string root) : host_(std::move(host)) {
  ::chmod(root.c_str(), 0755);
  // Only direct entries are visited, and all get 0644. The root should hold plain files: a
  // subfolder would lose the execute bit needed to enter it.
  for (const auto& e : std::filesystem::directory_iterator(root)) ::chmod(e.path().c_str(), 0644);
  // vsftpd requires an empty folder that its unprivileged user cannot write to for
  // secure_chroot_dir.
  std::filesystem::create_directories(dir_.File("empty"));
  ::chmod(dir_.File("empty").c_str(), 0755);
  int port = FreePort(host_);
  std::ofstream conf(dir_.File("vsftpd.conf"));
  conf << "listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
       << "listen_address=" << host_ << "\nlisten_port=" << port << "\n"
       << "anonymous_enable=YES\nno_anon_password=YES\nanon_root=" << root << "\n"
       << "local_enable=NO\nwrite_enable=NO\n"
       << "pasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\n"
       << "seccomp_sandbox=NO\nsecure_chroot_dir=" << dir_.File("empty") << "\n"
       << "max_clients=256\nmax_per_ip=256\n"
       << "xferlog_enable=NO\nvsftpd_log_file=" << dir_.File("vsftpd.log") << "\n";
  // Closing flushes the text; the child could otherwise read an incomplete configuration.
  conf.close();
  proc_ = Subprocess({HaveProgram("vsftpd") ? "vsftpd" : "/usr/sbin/vsftpd", dir_.File("vsftpd.conf")}, dir_.File("stderr"));
  if (!HaveProgram("vsftpd") && !HaveProgram("/usr/sbin/vsftpd")) ADD_FAILURE() << "vsftpd is not installed";
  // The port was chosen before the start, so it is published only once something answers there.
  port_ = WaitForPort(host_, port) ? port : -1;
  if (port_ < 0) ADD_FAILURE() << "vsftpd did not start: " << LogText();
}

std::string VsftpdServer::URL(std::string_view path) const {
  return "ftp://" + urlHost(host_) + ":" + std::to_string(port_) + "/" + std::string(path);
}

// Start-up errors may land in either file, so both are joined; a missing one adds nothing.
std::string VsftpdServer::LogText() const { return readText(dir_.File("stderr")) + readText(dir_.File("vsftpd.log")); }

}  // namespace qorv::testing
