#pragma once
// A test certificate authority made once per process, and server
// certificates it signs, so that tests exercise real certificate
// verification against local TLS servers. TrustFixtureCA points OpenSSL's
// default verify paths (SSL_CERT_FILE) at it: call it before the first
// verifying handshake of the process, e.g. from a namespace-scope
// initializer of the test file.

#include <string>
#include <vector>

namespace qorv::testing {

struct FixtureCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class FixtureCA {
 public:
  static const FixtureCA& Get();
  const std::string& CertificatePEM() const { return cert_pem_; }
  // A server certificate for these subject alternative names
  // ("IP:127.0.0.1", "DNS:localhost").
  FixtureCertificate Issue(const std::vector<std::string>& alt_names) const;

 private:
  FixtureCA();
  std::string cert_pem_;
  std::string key_pem_;
};

void TrustFixtureCA();

}  // namespace qorv::testing
