// Browser-like and standard TLS against an in-process TLS server that
// records every ClientHello.
#include "network/tls_profiles.h"

#include <gtest/gtest.h>

#include "network/client_factory.h"
#include "network/ip_blacklist.h"
#include "network/resolver.h"
#include "network/transfer_errors.h"
#include "support/tls_test_server.h"

namespace qorv::network {
namespace {

using qorv::testing::ParseClientHello;
using qorv::testing::TLSServerOptions;
using qorv::testing::TLSTestServer;

constexpr uint16_t kExtALPS = 17513;
constexpr uint16_t kExtALPSNew = 17613;
constexpr uint16_t kExtSessionTicket = 35;
constexpr uint16_t kExtEncryptThenMAC = 22;

const char* const kFingerprints[] = {"chrome", "firefox", "safari", "ios", "edge", "android", "360", "qq", "randomized"};

class TLSTest : public ::testing::Test {
 protected:
  Result<std::string> get(const std::string& url, const std::string& fingerprint, bool validate,
                          std::chrono::milliseconds tls_timeout = std::chrono::seconds(10),
                          const std::string& override_ip = "") {
    ClientOptions o;
    o.resolver = NewStubResolver("127.0.0.1:1");
    o.blacklist = &blacklist_;
    o.tls_handshake_timeout = tls_timeout;
    auto cfg = config::DefaultConfig();
    cfg.TLSFingerprint = fingerprint;
    cfg.ValidateCertificate = validate;
    auto c = NewClient(cfg, override_ip, {}, o);
    auto req = NewRequest(Context::Background(), "GET", url);
    if (!req) return Fail(req.error());
    auto resp = c->Do(*req);
    if (!resp) return Fail(resp.error());
    return ReadAll(*resp->Body);
  }
  IPBlacklist blacklist_{RealClock()};
};

TEST(BrowserClientHelloID, NormalisesTheName) {
  EXPECT_EQ(BrowserClientHelloID(" Safari "), ClientHelloID::kSafari16_0);
  EXPECT_EQ(BrowserClientHelloID("opera"), ClientHelloID::kChrome133);
  EXPECT_EQ(BrowserClientHelloID("QQ"), ClientHelloID::kQQ11_1);
}

TEST(BrowserHTTP1ClientHelloProfile, OffersOnlyHTTP11AndNoALPS) {
  for (const char* name : kFingerprints) {
    auto preset = BrowserClientHelloProfile(BrowserClientHelloID(name));
    auto profile = BrowserHTTP1ClientHelloProfile(name);
    ASSERT_TRUE(profile) << name;
    EXPECT_FALSE(profile->application_settings) << name;
    if (std::string(name) == "randomized") {
      EXPECT_TRUE(profile->alpn.empty());
    } else {
      EXPECT_EQ(profile->alpn, std::vector<std::string>{"http/1.1"}) << name;
      EXPECT_EQ(profile->tls12_ciphers, preset->tls12_ciphers) << name;  // only ALPN and ALPS change
      EXPECT_EQ(profile->groups, preset->groups) << name;
    }
  }
}

TEST_F(TLSTest, EveryFingerprintHandshakesAndSendsItsHello) {
  TLSTestServer server({.alpn = "http/1.1"});
  for (const char* name : kFingerprints) {
    auto body = get(server.URL("/"), name, false);
    ASSERT_TRUE(body) << name << ": " << body.error().Message();
    EXPECT_EQ(*body, "ok");
    auto hello = ParseClientHello(server.ClientHellos().back());
    ASSERT_TRUE(hello.valid) << name;
    EXPECT_FALSE(hello.Has(kExtALPS) || hello.Has(kExtALPSNew)) << name;
    EXPECT_FALSE(hello.Has(kExtEncryptThenMAC)) << name;
    if (std::string(name) == "randomized") {
      EXPECT_FALSE(hello.has_alpn) << name;
    } else {
      EXPECT_EQ(hello.alpn, std::vector<std::string>{"http/1.1"}) << name;
    }
  }
  // The presets differ where OpenSSL lets them: Safari sends no ticket
  // extension, Chrome does; Firefox leads with ChaCha20 in TLS 1.3.
  get(server.URL("/"), "safari", false);
  EXPECT_FALSE(ParseClientHello(server.ClientHellos().back()).Has(kExtSessionTicket));
  get(server.URL("/"), "chrome", false);
  EXPECT_TRUE(ParseClientHello(server.ClientHellos().back()).Has(kExtSessionTicket));
  get(server.URL("/"), "firefox", false);
  auto ff = ParseClientHello(server.ClientHellos().back());
  ASSERT_GE(ff.cipher_suites.size(), 2u);
  EXPECT_EQ(ff.cipher_suites[1], 0x1303);  // TLS_CHACHA20_POLY1305_SHA256
}

TEST_F(TLSTest, ServerForcingH2IsRefused) {
  TLSTestServer server({.alpn = "h2"});
  auto body = get(server.URL("/"), "chrome", false);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().Message().find("TLS 协商了不支持的应用层协议 \"h2\""), std::string::npos)
      << body.error().Message();
  EXPECT_EQ(RemoteIPFromError(body.error()), "127.0.0.1");
  EXPECT_EQ(server.Handshakes(), 0);
}

TEST_F(TLSTest, ServerWithoutALPNIsAccepted) {
  TLSTestServer server({.alpn = ""});
  auto body = get(server.URL("/"), "firefox", false);
  ASSERT_TRUE(body) << body.error().Message();
}

TEST_F(TLSTest, SelfSignedCertificateNeedsVerificationOff) {
  TLSTestServer server({.alpn = "http/1.1"});
  for (const char* name : {"chrome", "golang"}) {
    auto refused = get(server.URL("/", "localhost"), name, true, std::chrono::seconds(10), "127.0.0.1");
    ASSERT_FALSE(refused) << name;
    EXPECT_NE(refused.error().Message().find("certificate verify failed"), std::string::npos) << refused.error().Message();
    auto accepted = get(server.URL("/", "localhost"), name, false, std::chrono::seconds(10), "127.0.0.1");
    ASSERT_TRUE(accepted) << name << ": " << accepted.error().Message();
  }
  auto hello = ParseClientHello(server.ClientHellos().back());
  EXPECT_TRUE(hello.Has(0));  // SNI for a host name
}

TEST_F(TLSTest, StalledHandshakeTimesOut) {
  TLSTestServer server({.stall_handshake = true});
  auto body = get(server.URL("/"), "edge", false, std::chrono::milliseconds(300));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Has(ErrorCode::kTimedOut)) << body.error().Message();
  EXPECT_NE(body.error().Message().find("浏览器兼容 TLS 握手失败: tls handshake: i/o timeout"), std::string::npos)
      << body.error().Message();
  auto standard = get(server.URL("/"), "golang", false, std::chrono::milliseconds(300));
  ASSERT_FALSE(standard);
  EXPECT_TRUE(standard.error().Has(ErrorCode::kTimedOut)) << standard.error().Message();
  EXPECT_NE(standard.error().Message().find("net/http: TLS handshake timeout"), std::string::npos);
}

}  // namespace
}  // namespace qorv::network
