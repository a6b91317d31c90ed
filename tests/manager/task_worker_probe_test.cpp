#include "manager/task_worker_probe.h"

#include <gtest/gtest.h>

#include "base/logger.h"

namespace qorv::manager {
namespace {

using downloader::Chunk;
using downloader::DownloadTask;
using downloader::FileMetadata;

// A resumed task: two chunks, half of it confirmed.
std::unique_ptr<DownloadTask> resumedTask() {
  auto t = std::make_unique<DownloadTask>();
  t->URL = "http://h/f";
  t->Path = "/tmp/f";
  t->TotalSize = 1000;
  t->ETag = "\"old\"";
  t->LastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
  t->FinalURL = "http://h/f";
  t->Chunks = {std::make_shared<Chunk>(0, 0, 499), std::make_shared<Chunk>(1, 500, 999)};
  t->Downloaded.store(500);
  t->Progress = 50;
  t->Speed = 10;
  t->PreferredThreadCount = 4;
  t->Config = std::make_unique<config::DownloadConfig>(config::DefaultConfig());
  t->Config->ThreadCount = 4;
  t->Config->Cookie = "k=v";
  return t;
}

FileMetadata fresh(std::string etag, std::string last_modified, int64_t length = 1000) {
  FileMetadata m;
  m.ETag = std::move(etag);
  m.LastModified = std::move(last_modified);
  m.ContentLength = length;
  m.Resumable = true;
  return m;
}

TEST(TaskWorkerProbe, ChangedValidatorsDropProgress) {
  struct Case {
    std::string name;
    FileMetadata m;
    bool changed;
  } cases[] = {
      {"new etag", fresh("\"new\"", "Mon, 01 Jan 2024 00:00:00 GMT", 2000), true},
      {"same etag, new date", fresh("\"old\"", "Tue, 02 Jan 2024 00:00:00 GMT", 2000), true},
      {"no etag, new date", fresh("", "Tue, 02 Jan 2024 00:00:00 GMT", 2000), true},
      {"validators gone", fresh("", "", 1000), false},
      {"same", fresh("\"old\"", "Mon, 01 Jan 2024 00:00:00 GMT", 1000), false},
  };
  for (auto& c : cases) {
    LogCapture logs;
    auto t = resumedTask();
    EXPECT_EQ(applyReprobeResultLocked(*t, c.m), c.changed) << c.name;
    if (c.changed) {
      EXPECT_TRUE(t->Chunks.empty()) << c.name;
      EXPECT_EQ(t->Downloaded.load(), 0) << c.name;
      EXPECT_EQ(t->Progress, 0) << c.name;
      EXPECT_EQ(t->Speed, 0) << c.name;
      EXPECT_EQ(t->TotalSize, 2000) << c.name;
      EXPECT_EQ(t->ETag, c.m.ETag) << c.name;  // empty values taken too
      EXPECT_TRUE(logs.Contains("[StartTask] 文件已在服务器端更新，丢弃旧分块，从头开始下载"));
    } else {
      EXPECT_EQ(t->Chunks.size(), 2u) << c.name;
      EXPECT_EQ(t->Downloaded.load(), 500) << c.name;
      EXPECT_EQ(t->ETag, "\"old\"") << c.name;  // an empty new ETag keeps the old
    }
  }
}

TEST(TaskWorkerProbe, FreshAnswerUpdatesTheTask) {
  auto t = resumedTask();
  t->Config->ThreadCount = 1;  // fell back to one thread earlier
  t->ContentEncoding = "gzip";
  FileMetadata m = fresh("\"old\"", "", 0);
  m.FinalURL = "http://mirror/f";
  m.RedirectCookies = "s=1";
  EXPECT_FALSE(applyReprobeResultLocked(*t, m));
  EXPECT_EQ(t->TotalSize, 1000);  // an unknown new size keeps a known one
  EXPECT_EQ(t->ContentEncoding, "");
  EXPECT_EQ(t->FinalURL, "http://mirror/f");
  EXPECT_EQ(t->Config->Cookie, "k=v; s=1");
  EXPECT_EQ(t->Config->ThreadCount, 1);  // unsized: still one

  m.ContentLength = 1000;
  m.FinalURL.clear();
  EXPECT_FALSE(applyReprobeResultLocked(*t, m));
  EXPECT_EQ(t->Config->ThreadCount, 4);  // the wish comes back
  EXPECT_EQ(t->FinalURL, "http://mirror/f");
  EXPECT_EQ(t->Config->Cookie, "k=v; s=1");  // already holds them
}

TEST(TaskWorkerProbe, WhenToProbeAgain) {
  DownloadTask t;
  t.Config = std::make_unique<config::DownloadConfig>(config::DefaultConfig());
  t.PreferredThreadCount = 8;
  t.Config->ThreadCount = 8;
  EXPECT_FALSE(shouldRefreshProbeBeforeStartLocked(t));
  t.Config->ThreadCount = 1;
  EXPECT_TRUE(shouldRefreshProbeBeforeStartLocked(t));
  t.PreferredThreadCount = 1;
  EXPECT_FALSE(shouldRefreshProbeBeforeStartLocked(t));
  t.ContentEncoding = "Deflate";
  EXPECT_TRUE(shouldRefreshProbeBeforeStartLocked(t));
  t.ContentEncoding = "br";
  EXPECT_FALSE(shouldRefreshProbeBeforeStartLocked(t));
  t.Downloaded.store(1);
  EXPECT_TRUE(shouldRefreshProbeBeforeStartLocked(t));
}

TEST(TaskWorkerProbe, ReprobeOptionsFollowTheUserAgentRule) {
  config::AppSettings s;
  s.DefaultUserAgent = "S/1";
  DownloadTask t;
  EXPECT_EQ(reprobeCfgLocked(t, s).UserAgent, "Ondrel Download Manager/1.0");  // the defaults' own
  t.Config = std::make_unique<config::DownloadConfig>(config::DefaultConfig());
  t.Config->UserAgent.clear();
  EXPECT_EQ(reprobeCfgLocked(t, s).UserAgent, "S/1");
  t.Config->NoUserAgent = true;
  EXPECT_EQ(reprobeCfgLocked(t, s).UserAgent, "");
  EXPECT_EQ(mergeReprobeCookie("", "a=1"), "a=1");
}

}  // namespace
}  // namespace qorv::manager
