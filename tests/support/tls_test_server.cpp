#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qorv::testing {

namespace {

bool readableWithin(int fd, int ms = 100) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* want = static_cast<const std::string*>(arg);
  if (want->empty()) return SSL_TLSEXT_ERR_NOACK;
  if (*want == "http/1.1") {
    unsigned char* sel = nullptr;
    static const unsigned char kH1[] = "\x08http/1.1";
    if (SSL_select_next_proto(&sel, outlen, kH1, sizeof(kH1) - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  // Forced: whatever the client offered.
  *out = reinterpret_cast<const unsigned char*>(want->data());
  *outlen = static_cast<unsigned char>(want->size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

bool ClientHelloInfo::Has(uint16_t ext) const {
  for (auto e : extensions) {
    if (e == ext) return true;
  }
  return false;
}

ClientHelloInfo ParseClientHello(const std::string& record) {
  ClientHelloInfo info;
  const auto* p = reinterpret_cast<const unsigned char*>(record.data());
  size_t n = record.size();
  // record header (5) + handshake header (4) + version (2) + random (32)
  if (n < 5 + 4 + 34 || p[0] != 22 || p[5] != 1) return info;
  size_t off = 5 + 4 + 34;
  off += 1 + p[off];  // session id
  if (off + 2 > n) return info;
  size_t cs_len = be16(p + off);
  off += 2;
  for (size_t i = 0; i + 1 < cs_len && off + i + 1 < n; i += 2) info.cipher_suites.push_back(be16(p + off + i));
  off += cs_len;
  if (off >= n) return info;
  off += 1 + p[off];  // compression methods
  if (off + 2 > n) return info;
  size_t ext_end = off + 2 + be16(p + off);
  off += 2;
  while (off + 4 <= ext_end && off + 4 <= n) {
    uint16_t type = be16(p + off);
    size_t len = be16(p + off + 2);
    const unsigned char* data = p + off + 4;
    info.extensions.push_back(type);
    if (type == 16 && len >= 2) {
      info.has_alpn = true;
      size_t i = 2;
      while (i < len) {
        size_t l = data[i];
        info.alpn.emplace_back(reinterpret_cast<const char*>(data + i + 1), l);
        i += 1 + l;
      }
    }
    off += 4 + len;
  }
  info.valid = true;
  return info;
}

TLSTestServer::TLSTestServer(TLSServerOptions options) : options_(std::move(options)) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  addExt(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  cert_pem_.assign(data, len);
  BIO_free(bio);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, &options_.alpn);
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, options_.ip.c_str(), &addr.sin_addr);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 128);
  socklen_t alen = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &alen);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLSTestServer::~TLSTestServer() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TLSTestServer::URL(const std::string& path, const std::string& host) const {
  return "https://" + (host.empty() ? options_.ip : host) + ":" + std::to_string(port_) + path;
}

std::vector<std::string> TLSTestServer::ClientHellos() const {
  std::lock_guard lock(mu_);
  return hellos_;
}

void TLSTestServer::acceptLoop() {
  while (!stop_) {
    if (!readableWithin(listen_fd_)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TLSTestServer::serve(int fd) {
  // Peek at the first record whole (the hello fits one record) without
  // consuming it, so OpenSSL still reads it.
  std::string hello;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    if (!readableWithin(fd, 20)) continue;
    char buf[16 * 1024 + 5];
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_PEEK);
    if (n <= 0) break;
    if (n >= 5) {
      size_t want = 5 + ((static_cast<unsigned char>(buf[3]) << 8) | static_cast<unsigned char>(buf[4]));
      if (static_cast<size_t>(n) >= want) {
        hello.assign(buf, want);
        break;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    hellos_.push_back(hello);
  }
  if (options_.stall_handshake) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(fd);
    return;
  }
  // A client that stops mid-handshake must not hold the server's shutdown.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) break;
      req.append(buf, n);
    }
    if (!req.empty()) {
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(options_.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + options_.body;
      SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace qorv::testing
