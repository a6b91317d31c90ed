#include "config/download_config.h"

#include <gtest/gtest.h>

namespace qorv::config {
namespace {

TEST(DownloadConfigTest, TLSFingerprintFallsBackToChrome) {
  struct Case {
    std::string_view in, want;
  };
  for (const auto& c : std::initializer_list<Case>{{"  FireFox ", "firefox"},
                                                   {"", "chrome"},
                                                   {"chrome", "chrome"},
                                                   {"CHROME", "chrome"},
                                                   {"firefox120", "chrome"},
                                                   {"RANDOMIZED", "randomized"},
                                                   {"golang", "golang"},
                                                   {"360", "360"}}) {
    EXPECT_EQ(NormalizeTLSFingerprint(c.in), c.want) << c.in;
  }
}

TEST(DownloadConfigTest, AdvancedLayoutIsDrawerOrTabs) {
  EXPECT_EQ(NormalizeNewTaskAdvancedLayout("  DraWer "), "drawer");
  EXPECT_EQ(NormalizeNewTaskAdvancedLayout("drawers"), "tabs");
  EXPECT_EQ(NormalizeNewTaskAdvancedLayout(""), "tabs");
}

TEST(DownloadConfigTest, ProxyAddressDefaultsToLoopbackOnlyWithAProxy) {
  EXPECT_EQ(NormalizeProxyAddress(ProxyType::kHTTP, "   "), "127.0.0.1");
  EXPECT_EQ(NormalizeProxyAddress(ProxyType::kNone, "   "), "");
  EXPECT_EQ(NormalizeProxyAddress(ProxyType::kSOCKS5, " 10.1.2.3 "), "10.1.2.3");
  DownloadConfig c = DefaultConfig();
  c.ProxyType = ProxyType::kSOCKS5;
  NormalizeProxyConfig(&c);
  EXPECT_EQ(c.ProxyAddress, "127.0.0.1");
  NormalizeProxyConfig(nullptr);
}

TEST(DownloadConfigTest, Clamps) {
  EXPECT_EQ(ClampDownloadThreadCount(-3), 0);
  EXPECT_EQ(ClampDownloadThreadCount(65), 64);
  EXPECT_EQ(ClampDownloadThreadCount(64), 64);
  EXPECT_EQ(ClampDiskCacheSizeMB(4097), 4096);
  EXPECT_EQ(DiskCacheSizeBytesFromMB(512), 536870912);
  EXPECT_EQ(DiskCacheSizeBytesFromMB(5000), 4294967296);
  EXPECT_EQ(DiskCacheSizeBytesFromMB(-1), 0);
  EXPECT_EQ(DiskCacheSizeBytesFromMB(0), 0);
  EXPECT_EQ(ClampDiskCacheSizeBytes(5368709120), 4294967296);
}

TEST(DownloadConfigTest, DefaultConfigEncodesAllKeysWithEmptyHeaderObject) {
  Json j = ToJson(DefaultConfig());
  EXPECT_EQ(j.size(), 28u);
  EXPECT_TRUE(j["headers"].is_object());
  EXPECT_EQ(j["connection_timeout"], 10000000000);
  EXPECT_EQ(j["read_timeout"], 30000000000);
  EXPECT_EQ(j["user_agent"], "Ondrel Download Manager/1.0");
  EXPECT_EQ(j.begin().key(), "file_name");
  EXPECT_EQ((--j.end()).key(), "ftp_passive_mode");
  DownloadConfig back;
  DecodeErrors errs;
  DecodeValue(j, back, errs);
  EXPECT_TRUE(errs.Ok());
  EXPECT_EQ(back, DefaultConfig());
}

}  // namespace
}  // namespace qorv::config
