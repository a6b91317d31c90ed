#pragma once
// An in-process TLS server on 127.0.0.x with a freshly generated
// self-signed certificate (CN and SAN "localhost" and 127.0.0.1). It
// records the raw ClientHello of every connection before the handshake,
// can force an ALPN protocol on the client or stall the handshake, and
// answers each request with a small HTTP/1.1 response. Every connection
// runs on its own thread; stopped and joined at scope exit.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorv::testing {

struct TLSServerOptions {
  std::string ip = "127.0.0.1";
  // "" selects no protocol; "http/1.1" selects it when offered; any other
  // value ("h2") is forced on the client whatever it offered.
  std::string alpn{};
  bool stall_handshake = false;  // accept TCP, never answer the hello
  std::string body = "ok";
};

// The parts of a ClientHello the tests look at.
struct ClientHelloInfo {
  bool valid = false;
  std::vector<uint16_t> extensions;  // code points in order
  bool has_alpn = false;
  std::vector<std::string> alpn;
  std::vector<uint16_t> cipher_suites;
  bool Has(uint16_t ext) const;
};
ClientHelloInfo ParseClientHello(const std::string& record);

class TLSTestServer {
 public:
  explicit TLSTestServer(TLSServerOptions options = {});
  ~TLSTestServer();
  TLSTestServer(const TLSTestServer&) = delete;
  TLSTestServer& operator=(const TLSTestServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path, const std::string& host = "") const;
  std::vector<std::string> ClientHellos() const;  // raw first records
  int Handshakes() const { return handshakes_.load(); }
  // PEM of the certificate (to trust it where a test wants to).
  const std::string& CertificatePEM() const { return cert_pem_; }

 private:
  void acceptLoop();
  void serve(int fd);

  TLSServerOptions options_;
  void* ctx_ = nullptr;  // SSL_CTX*
  std::string cert_pem_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<std::string> hellos_;   // guarded by mu_
};

}  // namespace qorv::testing
