#include "config/app_settings.h"

#include <gtest/gtest.h>

#include "base/logger.h"

namespace qorv::config {
namespace {

TEST(AppSettingsTest, DefaultsEncodeAllKeysInOrderAndDecodeBackEqual) {
  AppSettings d = DefaultSettings();
  Json j = ToJson(d);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 46u);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], kAppSettingsKeys[i]) << i;

  AppSettings back;  // zero values, not the defaults
  DecodeErrors errs;
  DecodeValue(j, back, errs);
  EXPECT_TRUE(errs.Ok()) << errs.First().Message();
  EXPECT_EQ(back, d);
}

TEST(AppSettingsTest, DefaultValues) {
  AppSettings d = DefaultSettings();
  ASSERT_FALSE(d.DefaultSavePath.empty());
  EXPECT_EQ(d.DefaultSavePath.back(), '/');
  EXPECT_EQ(d.SavePathHistory, std::vector<std::string>{d.DefaultSavePath});
  EXPECT_FALSE(d.EnableFileCategories);
  EXPECT_EQ(d.FileCategories.size(), 7u);
  EXPECT_FALSE(d.Aria2RPCEnabled);
  EXPECT_FALSE(d.ExtensionAPIEnabled);
  EXPECT_TRUE(d.Aria2RPCToken.empty());
  EXPECT_TRUE(d.ExtensionAPIToken.empty());
  EXPECT_EQ(d.Aria2RPCPort, 6800);
  EXPECT_EQ(d.ExtensionAPIPort, 6801);
  EXPECT_EQ(d.DiskCacheSize, 512);
  EXPECT_EQ(d.RetryStrategy, (RetryStrategy{5, 1000, 30000}));
  EXPECT_EQ(d.BT, DefaultBTSettings());
}

TEST(AppSettingsTest, DefaultDownloadPathFollowsHome) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(detail::defaultDownloadPath(), "/home/someone/Downloads/");
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

TEST(AppSettingsTest, WrongTypedFieldKeepsItsValueAndTheOthersAreRead) {
  AppSettings s = DefaultSettings();
  Json j = ToJson(s);
  j["default_threads"] = "many";
  j["ui_scale"] = 150;
  j["proxy_presets"] = Json::parse(R"([{"name":"p","type":2,"port":"x"}])");
  DecodeErrors errs;
  DecodeValue(j, s, errs);
  EXPECT_FALSE(errs.Ok());
  EXPECT_EQ(s.DefaultThreads, 8);
  EXPECT_EQ(s.UIScale, 150);
  ASSERT_EQ(s.ProxyPresets.size(), 1u);
  EXPECT_EQ(s.ProxyPresets[0].Type, ProxyType::kSOCKS5);
}

TEST(AppSettingsTest, ResourceLimitClampLogsOnlyWhenSomethingMoved) {
  AppSettings s = DefaultSettings();
  s.DefaultThreads = 100;
  s.DiskCacheSize = 9000;
  {
    LogCapture logs;
    EXPECT_TRUE(NormalizeDownloadResourceLimits(&s));
    EXPECT_TRUE(logs.Contains("[Settings] 普通下载资源参数已钳制: threads=100->64, disk_cache_mb=9000->4096"));
  }
  EXPECT_EQ(s.DefaultThreads, 64);
  EXPECT_EQ(s.DiskCacheSize, 4096);
  s.DefaultThreads = 8;
  s.DiskCacheSize = 512;
  LogCapture logs;
  EXPECT_FALSE(NormalizeDownloadResourceLimits(&s));
  EXPECT_FALSE(NormalizeDownloadResourceLimits(nullptr));
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace qorv::config
