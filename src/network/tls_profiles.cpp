#include "network/tls_profiles.h"

#include <algorithm>
#include <random>

#include "config/download_config.h"

namespace qorv::network {

namespace {

constexpr const char* kTLS13Chrome = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTLS13Firefox = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

// The TLS 1.2 part of every Chromium hello since Chrome 70.
constexpr const char* kChromiumCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr const char* kChromiumSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512";
// Apple's order; OpenSSL refuses the duplicate rsa_pss_rsae_sha384 that
// Safari sends, and drops the SHA-1 entries at the default security level.
constexpr const char* kAppleSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:ECDSA+SHA1:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1";
constexpr const char* kAppleCiphers14 =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA:"
    "ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:DES-CBC3-SHA";
constexpr const char* kAppleCiphers16 =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA:"
    "ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:DES-CBC3-SHA";

ClientHelloProfile chromium(std::string preset) {
  ClientHelloProfile s;
  s.preset = std::move(preset);
  s.tls12_ciphers = kChromiumCiphers;
  s.tls13_ciphersuites = kTLS13Chrome;
  s.groups = "X25519:P-256:P-384";
  s.sigalgs = kChromiumSigalgs;
  s.alpn = {"h2", "http/1.1"};
  s.session_ticket = true;
  s.status_request = true;
  s.signed_certificate_timestamps = true;
  s.unreproduced = {"GREASE", "extension order", "compress_certificate(brotli)"};
  return s;
}

ClientHelloProfile chrome133() {
  auto s = chromium("Chrome 133");
  s.application_settings = true;  // new code point 17613
  s.unreproduced.insert(s.unreproduced.end(),
                        {"X25519MLKEM768 group and key share", "encrypted_client_hello (GREASE)", "extension shuffling"});
  return s;
}

ClientHelloProfile edge85() {
  auto s = chromium("Edge 85");
  s.padding = true;
  s.unreproduced.push_back("TLS 1.0/1.1 in supported_versions");
  return s;
}

ClientHelloProfile qq11() {
  auto s = chromium("QQ Browser 11.1");
  s.application_settings = true;  // old code point 17513
  s.padding = true;
  return s;
}

ClientHelloProfile firefox120() {
  ClientHelloProfile s;
  s.preset = "Firefox 120";
  s.tls12_ciphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
      "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
  s.tls13_ciphersuites = kTLS13Firefox;
  s.groups = "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072";
  s.sigalgs =
      "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
      "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
      "ECDSA+SHA1:rsa_pkcs1_sha1";
  s.alpn = {"h2", "http/1.1"};
  s.session_ticket = true;
  s.status_request = true;
  s.unreproduced = {"second key share (P-256)", "delegated_credentials", "record_size_limit",
                    "encrypted_client_hello (GREASE)", "extension order"};
  return s;
}

ClientHelloProfile apple(std::string preset, const char* ciphers, bool cert_compression) {
  ClientHelloProfile s;
  s.preset = std::move(preset);
  s.tls12_ciphers = ciphers;
  s.tls13_ciphersuites = kTLS13Chrome;
  s.groups = "X25519:P-256:P-384:P-521";
  s.sigalgs = kAppleSigalgs;
  s.alpn = {"h2", "http/1.1"};
  s.session_ticket = false;  // Safari sends no session_ticket extension
  s.status_request = true;
  s.signed_certificate_timestamps = true;
  s.padding = true;
  s.unreproduced = {"GREASE", "TLS 1.0/1.1 in supported_versions", "3DES suites (not in this OpenSSL)",
                    "extension order"};
  if (cert_compression) s.unreproduced.push_back("compress_certificate(zlib)");
  return s;
}

ClientHelloProfile android11() {
  ClientHelloProfile s;
  s.preset = "Android 11";
  s.tls12_ciphers = kChromiumCiphers;
  s.tls13_ciphersuites = kTLS13Chrome;
  s.groups = "X25519:P-256:P-384";
  s.sigalgs = std::string(kChromiumSigalgs) + ":rsa_pkcs1_sha1";
  s.alpn = {"h2", "http/1.1"};
  s.session_ticket = false;
  s.status_request = true;
  s.unreproduced = {"extension order"};
  return s;
}

ClientHelloProfile browser360() {
  ClientHelloProfile s;
  s.preset = "360 Browser 7.5";
  s.max_version = kTLS12;  // a Chromium of the TLS 1.2 era
  s.tls12_ciphers = std::string(kChromiumCiphers) + ":DES-CBC3-SHA";
  s.groups = "X25519:P-256:P-384";
  s.sigalgs =
      "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
      "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1";
  s.alpn = {"h2", "spdy/3.1", "http/1.1"};
  s.session_ticket = true;
  s.status_request = true;
  s.signed_certificate_timestamps = true;
  s.padding = true;
  s.unreproduced = {"GREASE", "draft ChaCha20 suites 0xcc13/0xcc14", "channel_id", "extension order",
                    "3DES suite (not in this OpenSSL)"};
  return s;
}

// A fresh, unseeded draw: shuffled strong suites, groups and signature
// algorithms, random extension switches, no ALPN.
ClientHelloProfile randomized() {
  std::random_device rd;
  std::mt19937 rng(rd());
  auto shuffleJoin = [&](std::vector<std::string> items, size_t keep_min) {
    std::shuffle(items.begin(), items.end(), rng);
    std::uniform_int_distribution<size_t> n(keep_min, items.size());
    items.resize(n(rng));
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ":") + i;
    return out;
  };
  std::bernoulli_distribution coin(0.5);
  ClientHelloProfile s;
  s.preset = "Randomized";
  // Every list keeps both an ECDSA and an RSA key exchange so that any
  // ordinary server still finds a suite.
  std::string lead = coin(rng) ? "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"
                              : "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256";
  std::string rest = shuffleJoin({"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
                                  "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-SHA",
                                  "ECDHE-RSA-AES256-SHA", "AES128-GCM-SHA256", "AES256-GCM-SHA384"},
                                 0);
  s.tls12_ciphers = rest.empty() ? lead : lead + ":" + rest;
  s.tls13_ciphersuites = shuffleJoin({"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}, 3);
  s.groups = shuffleJoin({"X25519", "P-256", "P-384"}, 3);
  s.sigalgs = shuffleJoin({"ecdsa_secp256r1_sha256", "rsa_pss_rsae_sha256", "rsa_pkcs1_sha256", "ecdsa_secp384r1_sha384",
                           "rsa_pss_rsae_sha384", "rsa_pkcs1_sha384", "rsa_pss_rsae_sha512", "rsa_pkcs1_sha512"},
                          8);
  s.session_ticket = coin(rng);
  s.status_request = coin(rng);
  s.signed_certificate_timestamps = coin(rng);
  s.padding = coin(rng);
  s.unreproduced = {"GREASE", "random extension order"};
  return s;
}

}  // namespace

ClientHelloID BrowserClientHelloID(std::string_view name) {
  std::string n = config::NormalizeTLSFingerprint(name);
  if (n == "firefox") return ClientHelloID::kFirefox120;
  if (n == "safari") return ClientHelloID::kSafari16_0;
  if (n == "ios") return ClientHelloID::kIOS14;
  if (n == "edge") return ClientHelloID::kEdge85;
  if (n == "android") return ClientHelloID::kAndroid11;
  if (n == "360") return ClientHelloID::k360_7_5;
  if (n == "qq") return ClientHelloID::kQQ11_1;
  if (n == "randomized") return ClientHelloID::kRandomized;
  return ClientHelloID::kChrome133;
}

Result<ClientHelloProfile> BrowserClientHelloProfile(ClientHelloID id) {
  switch (id) {
    case ClientHelloID::kChrome133: return chrome133();
    case ClientHelloID::kFirefox120: return firefox120();
    case ClientHelloID::kSafari16_0: return apple("Safari 16.0", kAppleCiphers16, true);
    case ClientHelloID::kIOS14: return apple("iOS 14", kAppleCiphers14, false);
    case ClientHelloID::kEdge85: return edge85();
    case ClientHelloID::kAndroid11: return android11();
    case ClientHelloID::k360_7_5: return browser360();
    case ClientHelloID::kQQ11_1: return qq11();
    case ClientHelloID::kRandomized: return randomized();
  }
  return Fail(Error::New("unknown ClientHello preset"));
}

Result<ClientHelloProfile> BrowserHTTP1ClientHelloProfile(std::string_view name) {
  auto profile = BrowserClientHelloProfile(BrowserClientHelloID(name));
  if (!profile) return Fail(Wrapf("创建浏览器 TLS 指纹失败: {}", profile.error()));
  // This client speaks HTTP/1.1 only: offering h2 (or ALPS settings for
  // it) would invite a protocol it cannot talk.
  if (!profile->alpn.empty()) profile->alpn = {"http/1.1"};
  profile->application_settings = false;
  return profile;
}

}  // namespace qorv::network
