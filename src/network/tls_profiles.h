#pragma once
// Browser-like ClientHello descriptions per fingerprint name.
//
// Each preset records the browser's ClientHello as far as OpenSSL 3.0 can
// produce it: TLS 1.2 cipher order, TLS 1.3 suites, groups, signature
// algorithms, version range and the extension switches OpenSSL has. What
// OpenSSL cannot send (GREASE, extension order, ALPS, certificate
// compression, a second key share...) is listed in `unreproduced` and
// never advertised. Pure data, safe from any thread; "randomized" is
// drawn afresh on every call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qorv::network {

enum class ClientHelloID {
  kChrome133,
  kFirefox120,
  kSafari16_0,
  kIOS14,
  kEdge85,
  kAndroid11,
  k360_7_5,
  kQQ11_1,
  kRandomized,
};

// TLS protocol versions as on the wire.
inline constexpr uint16_t kTLS12 = 0x0303;
inline constexpr uint16_t kTLS13 = 0x0304;

struct ClientHelloProfile {
  std::string preset;             // "Chrome 133"
  uint16_t min_version = kTLS12;
  uint16_t max_version = kTLS13;
  std::string tls12_ciphers;      // OpenSSL names, ':'-separated, in order
  std::string tls13_ciphersuites;
  std::string groups;             // supported_groups; the first gets the key share
  std::string sigalgs;
  std::vector<std::string> alpn;  // empty: no ALPN extension
  bool application_settings = false;  // ALPS (17513/17613)
  bool session_ticket = true;
  bool status_request = true;
  bool signed_certificate_timestamps = false;
  bool padding = false;
  std::vector<std::string> unreproduced;
};

// The preset of a fingerprint name (normalised first; unknown: Chrome 133).
ClientHelloID BrowserClientHelloID(std::string_view name);
// The preset's description as the browser sends it (ALPN h2 and
// http/1.1, ALPS where the browser has it).
Result<ClientHelloProfile> BrowserClientHelloProfile(ClientHelloID id);
// The description actually used: ALPN reduced to exactly "http/1.1" (none
// stays none), ALPS removed; everything else as the preset has it.
Result<ClientHelloProfile> BrowserHTTP1ClientHelloProfile(std::string_view name);

}  // namespace qorv::network
