#include "manager/task_config_edit.h"

#include <gtest/gtest.h>

#include "base/logger.h"
#include "network/speed_limiter.h"

namespace qorv::manager {
namespace {

using config::DownloadConfig;
using downloader::DownloadTask;

std::unique_ptr<DownloadTask> stoppedTask() {
  auto t = std::make_unique<DownloadTask>();
  t->URL = "http://old/f";
  t->FinalURL = "http://cdn/f";
  t->ContentEncoding = "gzip";
  t->ETag = "\"e\"";
  t->TotalSize = 1000;
  t->PreferredThreadCount = 4;
  t->Chunks = {std::make_shared<downloader::Chunk>(0, 0, 999)};
  t->Config = std::make_unique<DownloadConfig>(config::DefaultConfig());
  t->Config->FileName = "f.bin";
  t->Config->ThreadCount = 4;
  t->Config->Headers = {{"X-Old", "1"}};
  t->Config->Cookie = "old=1";
  t->Config->DiskCacheSize = 1 << 20;
  return t;
}

TEST(TaskConfigEdit, AppliesTheEditableFields) {
  config::AppSettings s;
  s.TLSFingerprint = "FIREFOX";
  s.DefaultUserAgent = "S/1";
  auto t = stoppedTask();
  DownloadConfig r;
  r.URL = "http://new/f";
  r.FileName = "ignored.bin";
  r.ThreadCount = 0;  // leaves the count alone
  r.TLSFingerprint = "edge";
  r.ConnectionTimeout = std::chrono::seconds(1);
  r.ProxyType = config::ProxyType::kHTTP;
  r.ProxyPort = 8080;
  r.FTPPassiveMode = false;
  applyTaskConfigEditLocked(*t, r, s);
  EXPECT_EQ(t->URL, "http://new/f");
  EXPECT_EQ(t->FinalURL, "");
  EXPECT_EQ(t->ContentEncoding, "");
  EXPECT_EQ(t->ETag, "\"e\"");
  EXPECT_EQ(t->TotalSize, 1000);
  EXPECT_EQ(t->Chunks.size(), 1u);
  EXPECT_EQ(t->PreferredThreadCount, 4);
  EXPECT_EQ(t->Config->ThreadCount, 4);
  EXPECT_EQ(t->Config->FileName, "f.bin");
  EXPECT_EQ(t->Config->URL, "");
  EXPECT_EQ(t->Config->ConnectionTimeout, std::chrono::seconds(10));
  EXPECT_EQ(t->Config->DiskCacheSize, 1 << 20);
  EXPECT_EQ(t->Config->TLSFingerprint, "firefox");
  EXPECT_EQ(t->Config->UserAgent, "S/1");
  EXPECT_EQ(t->Config->Cookie, "");  // an empty value clears
  EXPECT_EQ(t->Config->Headers, (std::map<std::string, std::string>{{"X-Old", "1"}}));
  EXPECT_EQ(t->Config->NetworkProtocol, "auto");
  EXPECT_EQ(t->Config->ProxyAddress, "127.0.0.1");
  EXPECT_TRUE(t->Config->FTPPassiveMode);
  EXPECT_EQ(t->TaskLimiter, nullptr);

  LogCapture logs;
  r.ThreadCount = 99;
  r.Headers = {{"X-New", "2"}};
  r.SpeedLimit = 1'000'000;
  r.NetworkProtocol = "ipv6";
  applyTaskConfigEditLocked(*t, r, s);
  EXPECT_EQ(t->Config->ThreadCount, 64);
  EXPECT_EQ(t->PreferredThreadCount, 64);
  EXPECT_TRUE(logs.Contains("[UpdateTaskConfig] 下载线程数已钳制: 99 -> 64"));
  EXPECT_EQ(t->Config->Headers, r.Headers);
  EXPECT_EQ(t->Config->NetworkProtocol, "ipv6");
  ASSERT_NE(t->TaskLimiter, nullptr);
  EXPECT_EQ(t->TaskLimiter->GetLimit(), 1'000'000);

  auto limiter = t->TaskLimiter;
  r.SpeedLimit = 0;
  applyTaskConfigEditLocked(*t, r, s);
  EXPECT_EQ(t->TaskLimiter, limiter);
  EXPECT_EQ(limiter->GetLimit(), 0);
}

TEST(TaskConfigEdit, TaskWithoutOptionsStartsFromDefaults) {
  DownloadTask t;
  DownloadConfig r;
  applyTaskConfigEditLocked(t, r, config::AppSettings{});
  ASSERT_NE(t.Config, nullptr);
  EXPECT_EQ(t.Config->ThreadCount, 8);
  EXPECT_EQ(t.Config->BufferSize, 65536);
}

}  // namespace
}  // namespace qorv::manager
