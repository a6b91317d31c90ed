#include "network/tls_handshake.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "base/quote.h"
#include "network/dial_candidates.h"
#include "network/url.h"

namespace qorv::network::detail {

namespace {

constexpr int kHandshakeServerHello = 2;
constexpr int kHandshakeEncryptedExtensions = 8;
constexpr unsigned kExtALPN = 16;

// One client context per verification switch, shared by every handshake
// of the process (an SSL_CTX is safe for concurrent SSL_new once set up;
// loading the system's CA store per connection would cost milliseconds).
SSL_CTX* sharedClientContext(bool verify) {
  static std::once_flag once[2];
  static SSL_CTX* ctxs[2] = {nullptr, nullptr};
  int i = verify ? 1 : 0;
  std::call_once(once[i], [&] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    if (verify) SSL_CTX_set_default_verify_paths(c);
    ctxs[i] = c;
  });
  return ctxs[i];
}

void setPeerName(SSL* ssl, std::string_view host, bool verify) {
  std::string h(host);
  bool is_ip = parseIPLiteral(h);
  // Browsers send no SNI for an IP literal.
  if (!is_ip) SSL_set_tlsext_host_name(ssl, h.c_str());
  if (!verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (is_ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str());
  else SSL_set1_host(ssl, h.c_str());
}

// Records the protocol a server selects through ALPN, read from the
// plaintext handshake messages, so that a server pushing a protocol we
// never offered can be named even though OpenSSL aborts the handshake.
struct ALPNWatch {
  std::string selected;
};

std::string alpnFromExtensions(const unsigned char* p, size_t len) {
  while (len >= 4) {
    unsigned type = (p[0] << 8) | p[1];
    size_t elen = (p[2] << 8) | p[3];
    p += 4;
    len -= 4;
    if (elen > len) return {};
    if (type == kExtALPN && elen >= 3) {
      size_t plen = p[2];
      if (3 + plen <= elen) return std::string(reinterpret_cast<const char*>(p + 3), plen);
    }
    p += elen;
    len -= elen;
  }
  return {};
}

void onMessage(int write_p, int /*version*/, int content_type, const void* buf, size_t len, SSL* /*ssl*/, void* arg) {
  if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 4) return;
  const auto* p = static_cast<const unsigned char*>(buf);
  auto* watch = static_cast<ALPNWatch*>(arg);
  const unsigned char* body = p + 4;
  size_t blen = len - 4;
  if (p[0] == kHandshakeEncryptedExtensions && blen >= 2) {
    size_t elen = (body[0] << 8) | body[1];
    if (elen + 2 <= blen) watch->selected = alpnFromExtensions(body + 2, elen);
  } else if (p[0] == kHandshakeServerHello && blen >= 38) {
    size_t off = 2 + 32;
    size_t sid = body[off];
    off += 1 + sid + 2 + 1;
    if (off + 2 > blen) return;
    size_t elen = (body[off] << 8) | body[off + 1];
    off += 2;
    if (off + elen <= blen) {
      auto alpn = alpnFromExtensions(body + off, elen);
      if (!alpn.empty()) watch->selected = alpn;
    }
  }
}

int acceptAnySCT(const CT_POLICY_EVAL_CTX*, const STACK_OF(SCT)*, void*) { return 1; }

std::string openSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("OpenSSL refused the setting") : out;
}

bool acceptableALPN(const std::string& proto) { return proto.empty() || proto == "http/1.1"; }

}  // namespace

Status applyClientHelloProfile(SSL* ssl, const ClientHelloProfile& profile) {
  ERR_clear_error();
  auto fail = [](std::string_view what) { return Fail(Errorf("{}: {}", what, openSSLErrors())); };
  if (!SSL_set_min_proto_version(ssl, profile.min_version) || !SSL_set_max_proto_version(ssl, profile.max_version))
    return fail("protocol versions");
  if (!SSL_set_cipher_list(ssl, profile.tls12_ciphers.c_str())) return fail("cipher list");
  if (!profile.tls13_ciphersuites.empty() && !SSL_set_ciphersuites(ssl, profile.tls13_ciphersuites.c_str()))
    return fail("TLS 1.3 cipher suites");
  if (!SSL_set1_groups_list(ssl, profile.groups.c_str())) return fail("groups");
  if (!SSL_set1_sigalgs_list(ssl, profile.sigalgs.c_str())) return fail("signature algorithms");
  // No browser sends encrypt_then_mac; OpenSSL does unless told not to.
  uint64_t options = SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_NO_COMPRESSION;
  if (!profile.session_ticket) options |= SSL_OP_NO_TICKET;
  if (profile.padding) options |= SSL_OP_TLSEXT_PADDING;
  SSL_set_options(ssl, options);
  if (profile.status_request) SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
  if (profile.signed_certificate_timestamps && !SSL_set_ct_validation_callback(ssl, acceptAnySCT, nullptr))
    return fail("signed certificate timestamps");
  if (!profile.alpn.empty()) {
    std::string wire;
    for (const auto& p : profile.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), wire.size()) != 0)
      return fail("ALPN");
  }
  return Ok();
}

Status dialBrowserTLS(const ContextPtr& ctx, AsioConn& conn, std::string_view address, std::string_view fingerprint,
                      bool validate_certificate, Duration timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) {
    conn.Close();
    return Fail(Wrapf("解析 TLS 目标失败 {}: {}", address, hp.error()));
  }
  auto profile = BrowserHTTP1ClientHelloProfile(fingerprint);
  if (!profile) {
    conn.Close();
    return Fail(profile.error());
  }
  conn.StartTLS(sharedClientContext(validate_certificate));
  SSL* ssl = conn.ssl();
  setPeerName(ssl, hp->first, validate_certificate);
  if (auto st = applyClientHelloProfile(ssl, *profile); !st) {
    conn.Close();
    return Fail(Wrapf("应用浏览器 TLS 指纹失败: {}", st.error()));
  }
  ALPNWatch watch;
  SSL_set_msg_callback(ssl, onMessage);
  SSL_set_msg_callback_arg(ssl, &watch);
  auto st = conn.Handshake(ctx, timeout);
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_msg_callback_arg(ssl, nullptr);
  if (!st) {
    conn.Close();
    if (!acceptableALPN(watch.selected)) return Fail(Errorf("TLS 协商了不支持的应用层协议 {}", Quote(watch.selected)));
    return Fail(Wrapf("浏览器兼容 TLS 握手失败: {}", st.error()));
  }
  std::string proto = conn.NegotiatedALPN();
  if (!acceptableALPN(proto)) {
    conn.Close();
    return Fail(Errorf("TLS 协商了不支持的应用层协议 {}", Quote(proto)));
  }
  return Ok();
}

Status standardTLSHandshake(const ContextPtr& ctx, AsioConn& conn, std::string_view host, bool validate_certificate,
                            Duration timeout) {
  conn.StartTLS(sharedClientContext(validate_certificate));
  SSL* ssl = conn.ssl();
  setPeerName(ssl, host, validate_certificate);
  SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
  auto st = conn.Handshake(ctx, timeout);
  if (!st) {
    conn.Close();
    if (st.error().HasSystemCode(std::make_error_code(std::errc::timed_out)))
      return Fail(Error::FromCode(std::make_error_code(std::errc::timed_out), "net/http: TLS handshake timeout"));
    return Fail(st.error());
  }
  return Ok();
}

}  // namespace qorv::network::detail
