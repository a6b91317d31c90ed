#pragma once
// FTP servers for tests, each a child process on a loopback address with a
// port chosen at start: a scripted server whose replies come from a JSON
// scenario (ftp_scripted_server.py), pyftpdlib with anonymous access and one
// local user (ftp_pyftpdlib_server.py), and vsftpd (anonymous, passive and
// active). A server that cannot start leaves port() at -1 and the test that
// uses it fails loudly; nothing is skipped.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::testing {

// The full path of a script that lives beside the test support sources.
std::string SupportScript(const std::string& name);
// Waits until `path` holds a port number; -1 after `timeout`.
int WaitForPortFile(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(30));

class ScriptedFTPServer {
 public:
  // `host`: "127.0.0.x" or "::1". `scenario_json`: see ftp_scripted_server.py.
  ScriptedFTPServer(std::string host, std::string scenario_json);
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "ftp://host:port/<path>" (path without its leading slash).
  std::string URL(std::string_view path) const;
  // The command lines received so far, in order.
  std::vector<std::string> Commands() const;
  // Waits until a received line starts with `prefix`.
  bool WaitForCommand(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  TempDir dir_;
  std::string host_;
  Subprocess proc_;
  int port_ = -1;
};

class PyFTPServer {
 public:
  // Serves `root` read-only to anonymous users and to `user`/`password`.
  PyFTPServer(std::string host, std::string root, std::string user, std::string password);
  int port() const { return port_; }
  std::string URL(std::string_view path) const;

 private:
  TempDir dir_;
  std::string host_;
  Subprocess proc_;
  int port_ = -1;
};

class VsftpdServer {
 public:
  // Serves `root` read-only to anonymous users. vsftpd changes into `root`
  // as its chroot, so the folder is made world-readable.
  VsftpdServer(std::string host, std::string root);
  int port() const { return port_; }
  std::string URL(std::string_view path) const;
  std::string LogText() const;

 private:
  TempDir dir_;
  std::string host_;
  Subprocess proc_;
  int port_ = -1;
};

}  // namespace qorv::testing
