// Whose file a run may write: a task never writes over a file it did not
// create, on either road, and always reuses its own (a rerun from the
// start, a resume of a record stored before the mark existed).

#include <gtest/gtest.h>

#include "downloader/downloader.h"
#include "downloader/segmented_test_util.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using testutil::kMiB;

enum class Road { kSegmented, kStreaming };

TaskPtr newTask(const testutil::RangeFileServer& server, const std::string& path) {
  TaskPtr task = NewDownloadTask("claim-task", server.URL(), path);
  task->TotalSize = static_cast<int64_t>(server.Data().size());
  task->ETag = "\"v1\"";
  task->Config->ThreadCount = 4;
  task->Config->SmartChunking = false;
  task->Config->HedgedRequestEnabled = false;
  task->Status = TaskStatus::kDownloading;
  return task;
}

Status run(Road road, const TaskPtr& task) {
  DownloaderPtr d = NewDownloader(nullptr);
  return road == Road::kSegmented ? d->Start(Context::Background(), task)
                                  : d->StartStreaming(Context::Background(), task);
}

class TargetFileClaimTest : public ::testing::TestWithParam<Road> {};

// A file put at the path after the task was created (its name was free
// then) is refused before any request, and kept byte for byte.
TEST_P(TargetFileClaimTest, AFileThatAppearedBeforeTheFirstRunIsNotWritten) {
  testutil::RangeFileServer server(testutil::RandomBytes(kMiB, 41));
  testing::TempDir dir;
  TaskPtr task = newTask(server, dir.File("out.bin"));
  // Same length as the download: the pre-allocation's "already sized"
  // shortcut must not take it for the task's own either.
  const std::string theirs(server.Data().size(), 'u');
  dir.Write("out.bin", theirs);

  Status st = run(GetParam(), task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(ErrorCode::kAlreadyExists)) << st.error().Message();
  EXPECT_NE(st.error().Message().find("目标文件已存在"), std::string::npos) << st.error().Message();
  EXPECT_EQ(dir.Read("out.bin"), theirs);
  EXPECT_EQ(server.Requests(), 0);
  EXPECT_FALSE(task->FileCreated);
}

// The first run marks the file as the task's; the mark survives the
// stored form, and a run from the first byte again (as after a reset,
// which clears the chunks) rewrites it.
TEST_P(TargetFileClaimTest, TheTasksOwnFileIsRewrittenByALaterRun) {
  testutil::RangeFileServer server(testutil::RandomBytes(kMiB, 42));
  testing::TempDir dir;
  TaskPtr task = newTask(server, dir.File("out.bin"));
  ASSERT_TRUE(run(GetParam(), task)) << task->ErrorMessage;
  EXPECT_TRUE(task->FileCreated);

  DecodeErrors errs;
  TaskPtr stored = DownloadTaskFromJson(Json::parse(ToJson(*task).dump()), errs);
  ASSERT_TRUE(errs.Ok());
  ASSERT_TRUE(stored->FileCreated);
  stored->Chunks.clear();
  stored->Downloaded.store(0);
  stored->Status = TaskStatus::kDownloading;
  dir.Write("out.bin", "stale");
  ASSERT_TRUE(run(GetParam(), stored)) << stored->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(stored->Path), testutil::Sha256Hex(server.Data()));
}

INSTANTIATE_TEST_SUITE_P(BothRoads, TargetFileClaimTest, ::testing::Values(Road::kSegmented, Road::kStreaming),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::kSegmented ? "Segmented" : "Streaming";
                         });

// A paused record stored before the mark existed holds chunk records, which
// only a run that opened its file writes: it resumes into that file.
TEST(TargetFileClaimLegacyTest, ARecordWithChunksButNoMarkResumes) {
  const std::string data = testutil::RandomBytes(kMiB, 43);
  const int64_t half = static_cast<int64_t>(data.size()) / 2;
  testutil::RangeFileServer server(data);
  testing::TempDir dir;
  dir.Write("out.bin", data.substr(0, half) + std::string(data.size() - half, '\0'));
  TaskPtr task = newTask(server, dir.File("out.bin"));
  auto done = std::make_shared<Chunk>(0, 0, half - 1);
  done->Status = ChunkStatus::kCompleted;
  done->StoreCurrent(half);
  done->StoreDownloadedBytes(half);
  task->Chunks = {done, std::make_shared<Chunk>(1, half, static_cast<int64_t>(data.size()) - 1)};
  task->Downloaded.store(half);
  ASSERT_FALSE(task->FileCreated);

  ASSERT_TRUE(run(Road::kSegmented, task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
  for (const auto& head : server.Heads()) EXPECT_GE(head.range_start, half);
}

}  // namespace
}  // namespace qorv::downloader
