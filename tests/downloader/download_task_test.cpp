#include "downloader/download_task.h"


#include <gtest/gtest.h>

#include "base/time_format.h"

namespace qorv::downloader {
namespace {

using std::chrono::nanoseconds;

// 2024-05-06T07:08:09.123456789Z
const WallTime kCreated{nanoseconds(1714979289123456789LL)};

TaskPtr sampleTask() {
  TaskPtr t = NewDownloadTask("t1", "https://example.test/a.bin", "/downloads/a.bin", kCreated);
  t->FileName = "a.bin";
  t->CategoryID = "cat";
  t->CategoryName = "软件";
  t->TotalSize = 300;
  t->Status = TaskStatus::kDownloading;
  t->FinalURL = "https://cdn.example.test/a.bin";
  t->ETag = "\"abc\"";
  t->LastModified = "Mon, 06 May 2024 07:08:09 GMT";
  t->ContentEncoding = "gzip";
  t->Algorithm = "sha256";
  t->Speed = 1536.5;
  t->ETA = nanoseconds(2500000000);
  t->Progress = 50;
  t->Downloaded = 150;
  t->ErrorMessage = "上次失败";
  t->Config->Headers["X-A"] = "1";
  auto c0 = std::make_shared<Chunk>(0, 0, 149);
  c0->Status = ChunkStatus::kCompleted;
  c0->StoreCurrent(150);
  c0->StoreDownloadedBytes(150);
  c0->SetResolvedIP("192.0.2.1");
  auto c1 = std::make_shared<Chunk>(1, 150, 299);
  c1->MarkResetRequired();
  c1->WorkerID = 2;
  t->Chunks = {c0, c1};
  return t;
}

TEST(DownloadTaskTest, NewTaskIsPausedWithDefaultsAndAnEmptyChunkList) {
  TaskPtr t = NewDownloadTask("id", "u", "/p", kCreated);
  EXPECT_EQ(t->Status, TaskStatus::kPaused);
  ASSERT_TRUE(t->Config);
  EXPECT_EQ(*t->Config, config::DefaultConfig());
  EXPECT_EQ(t->PreferredThreadCount, 8);
  EXPECT_EQ(t->CreatedTime, kCreated);
  Json j = ToJson(*t);
  EXPECT_EQ(j["chunks"], Json::array());
  EXPECT_EQ(j["status"], "paused");
}

TEST(DownloadTaskTest, JsonRoundTripKeepsEveryStoredField) {
  TaskPtr t = sampleTask();
  Json j = ToJson(*t);
  EXPECT_EQ(j["created_time"], FormatRFC3339Nano(kCreated));
  EXPECT_EQ(j["eta"], 2500000000LL);
  EXPECT_EQ(j["config"]["headers"]["X-A"], "1");
  EXPECT_EQ(j["chunks"][1]["reset_required"], true);
  EXPECT_FALSE(j["chunks"][0].contains("reset_required"));

  DecodeErrors errs;
  TaskPtr back = DownloadTaskFromJson(Json::parse(j.dump()), errs);
  ASSERT_TRUE(errs.Ok()) << errs.First().Message();
  EXPECT_EQ(back->CreatedTime, kCreated);
  EXPECT_EQ(back->Status, TaskStatus::kDownloading);
  EXPECT_EQ(back->Downloaded.load(), 150);
  ASSERT_EQ(back->Chunks.size(), 2u);
  EXPECT_EQ(back->Chunks[0]->GetResolvedIP(), "192.0.2.1");
  EXPECT_EQ(back->Chunks[0]->Current(), 150);
  EXPECT_TRUE(back->Chunks[1]->RequiresReset());
  EXPECT_EQ(back->Chunks[1]->WorkerID, 2);
  ASSERT_TRUE(back->Config);
  EXPECT_EQ(*back->Config, *t->Config);
  // Encoding the decoded task gives the same document, key order included.
  EXPECT_EQ(ToJson(*back).dump(), j.dump());
}

TEST(DownloadTaskTest, EmptyOptionalKeysAndRuntimeFieldsAreLeftOut) {
  TaskPtr t = NewDownloadTask("id", "u", "/p", kCreated);
  t->PreferredThreadCount = 0;
  t->ActiveWorkers = 3;
  t->ContinuousFatalCount = 2;
  t->LastDownloaded = 99;
  Json j = ToJson(*t);
  for (const char* key : {"category_id", "category_name", "preferred_thread_count", "algorithm", "final_url",
                          "etag", "last_modified", "content_encoding", "error_message", "active_workers",
                          "continuous_fatal_count", "last_downloaded", "last_speed_check", "task_limiter",
                          "hedged"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "path", "file_name", "total_size", "status", "chunks",
                                            "config", "created_time", "file_missing", "speed", "eta",
                                            "progress", "downloaded"}));
}

TEST(DownloadTaskTest, SnapshotWithoutChunksWritesNullAndBothFormsLoadAsNoChunks) {
  TaskPtr t = NewDownloadTask("id", "u", "/p", kCreated);
  TaskPtr snap = SnapshotTask(t);
  EXPECT_TRUE(ToJson(*snap)["chunks"].is_null());
  for (const Json& j : {ToJson(*t), ToJson(*snap)}) {
    DecodeErrors errs;
    TaskPtr back = DownloadTaskFromJson(j, errs);
    EXPECT_TRUE(errs.Ok());
    EXPECT_TRUE(back->Chunks.empty());
  }
}

TEST(DownloadTaskTest, SnapshotIsDeepAndLeavesRuntimeStateBehind) {
  TaskPtr t = sampleTask();
  t->LastDownloaded = 77;
  t->LastSpeedCheck = kCreated;
  t->ActiveWorkers = 4;
  t->Chunks[1]->setHedged(true);
  TaskPtr s = SnapshotTask(t);

  s->Config->Headers["X-A"] = "changed";
  t->Config->Headers["X-B"] = "2";
  EXPECT_EQ(t->Config->Headers.at("X-A"), "1");
  EXPECT_FALSE(s->Config->Headers.contains("X-B"));

  EXPECT_NE(s->Chunks[0], t->Chunks[0]);
  EXPECT_FALSE(s->Chunks[1]->isHedged());
  EXPECT_EQ(s->ActiveWorkers.load(), 4);
  EXPECT_EQ(s->LastDownloaded, 0);
  EXPECT_EQ(s->LastSpeedCheck, WallTime{});
  EXPECT_EQ(SnapshotTask(nullptr), nullptr);

  t->Config.reset();
  EXPECT_EQ(SnapshotTask(t)->Config, nullptr);
  EXPECT_TRUE(ToJson(*SnapshotTask(t))["config"].is_null());
}

// The live record's progress is written only at resume and at the end of
// a run; every copy that leaves the engine works it out from the bytes, and
// speed and ETA belong to a downloading task only.
TEST(DownloadTaskTest, SnapshotProgressFollowsTheBytesAndOnlyADownloadingTaskHasASpeed) {
  struct Case {
    const char* name;
    TaskStatus status;
    int64_t total, downloaded;
    double stale_progress;
    double want_progress;
    bool keeps_speed;
  } cases[] = {
      {"running", TaskStatus::kDownloading, 1000, 522, 48.34, 52.2, true},
      {"fresh", TaskStatus::kDownloading, 1000, 10, 0, 1, true},
      {"paused", TaskStatus::kPaused, 1000, 750, 48.34, 75, false},
      {"more than the size", TaskStatus::kDownloading, 1000, 1200, 10, 100, true},
      {"unknown size keeps what the run set", TaskStatus::kCompleted, 0, 1234, 100, 100, false},
      {"unknown size while running", TaskStatus::kDownloading, -1, 1234, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPtr t = NewDownloadTask("id", "u", "/p", kCreated);
    t->Status = c.status;
    t->TotalSize = c.total;
    t->Downloaded = c.downloaded;
    t->Progress = c.stale_progress;
    t->Speed = 2048;
    t->ETA = std::chrono::seconds(3);
    TaskPtr s = SnapshotTask(t);
    EXPECT_DOUBLE_EQ(s->Progress, c.want_progress);
    EXPECT_DOUBLE_EQ(ToJson(*s)["progress"].get<double>(), c.want_progress);
    EXPECT_EQ(s->Speed, c.keeps_speed ? 2048 : 0);
    EXPECT_EQ(s->ETA, c.keeps_speed ? Duration(std::chrono::seconds(3)) : Duration::zero());
  }
}

TEST(DownloadTaskTest, NullChunkEntriesAreSkippedBySnapshots) {
  ChunkList list{nullptr, std::make_shared<Chunk>(0, 0, 9), nullptr};
  ChunkList copy = snapshotTaskChunks(list);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0]->End(), 9);
}

TEST(DownloadTaskTest, WrongKindsKeepTheirValuesAndAreReported) {
  Json j = ToJson(*sampleTask());
  j["status"] = "unknown-status";
  j["total_size"] = "big";
  DecodeErrors errs;
  TaskPtr back = DownloadTaskFromJson(j, errs);
  EXPECT_FALSE(errs.Ok());
  EXPECT_EQ(back->Status, TaskStatus::kPaused);
  EXPECT_EQ(back->TotalSize, 0);
  EXPECT_EQ(back->Chunks.size(), 2u);
}

TEST(DownloadTaskTest, ReadOnlyStatusesLoad) {
  for (const char* s : {"probing", "merging", "queued", "failed", "completed"}) {
    TaskStatus st = TaskStatus::kPaused;
    ASSERT_TRUE(ParseTaskStatus(s, &st)) << s;
    EXPECT_EQ(ToString(st), s);
  }
}

}  // namespace
}  // namespace qorv::downloader
