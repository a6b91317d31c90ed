// The tasks_updated records kept between rounds must always be what
// encoding the round's snapshots afresh gives, byte for byte, whatever
// changed in a task since the last round; and a round must encode only the
// tasks that changed.

#include "manager/running_task_records.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_tasks.h"

namespace qorv::manager {
namespace {

using downloader::DownloadTask;
using downloader::TaskPtr;
using downloader::TaskStatus;

// Builds the expected text from nothing, with no help from the records under test. Comparing dumps
// rather than parsed values also catches a different key order, number format or task order.
std::string freshEncoding(const std::vector<TaskPtr>& snapshots) {
  Json list = Json::array();
  for (const auto& t : snapshots) list.push_back(downloader::ToJson(*t));
  return list.dump();
}

std::vector<TaskPtr> snapshotsOf(const std::vector<TaskPtr>& live) {
  std::vector<TaskPtr> out;
  for (const auto& t : live) out.push_back(downloader::SnapshotTask(t));
  return out;
}

TEST(RunningTaskRecordsTest, KeptRecordsEqualAFreshEncodingAfterEveryKindOfChange) {
  struct Case {
    const char* what;
    std::function<void(DownloadTask&)> change;
    // True expects one encoded and no patched task in the second round, false the reverse. The
    // other two tasks count as kept either way.
    bool whole;  // needs a whole encoding
  };
  const Case cases[] = {
      {"bytes written", [](DownloadTask& t) {
         t.Downloaded.fetch_add(4096);
         t.Chunks[1]->AddDownloadedBytes(4096);
         t.Chunks[1]->StoreCurrent(t.Chunks[1]->Current() + 4096);
       }, false},
      {"speed and ETA", [](DownloadTask& t) { t.Speed = 123456.5; t.ETA = std::chrono::seconds(77); }, false},
      {"size found", [](DownloadTask& t) { t.TotalSize = 9 << 20; }, false},
      {"status", [](DownloadTask& t) { t.Status = TaskStatus::kMerging; }, false},
      {"file missing", [](DownloadTask& t) { t.FileMissing = true; }, false},
      {"chunk finished", [](DownloadTask& t) { t.Chunks[0]->Status = downloader::ChunkStatus::kCompleted; }, false},
      {"chunk needs a reset", [](DownloadTask& t) { t.Chunks[2]->MarkResetRequired(); }, false},
      {"chunk address", [](DownloadTask& t) { t.Chunks[3]->SetResolvedIP("127.0.0.9"); }, false},
      {"chunk stolen from", [](DownloadTask& t) {
         auto& c = *t.Chunks[3];
         // Splits the chunk at an inclusive end. With Start 0 and TotalBytes 100, mid is 50: the
         // new chunk starts at 51 and the old one keeps 0 to 50, which is 51 bytes. The old end
         // has to be read for the new chunk before StoreEnd overwrites it.
         const int64_t mid = c.Start + c.TotalBytes / 2;
         auto stolen = std::make_shared<downloader::Chunk>(9, mid + 1, c.End());
         c.StoreEnd(mid);
         c.TotalBytes = mid - c.Start + 1;
         t.Chunks.push_back(stolen);
       }, false},
      {"chunks gone (null)", [](DownloadTask& t) { t.Chunks.clear(); t.ChunksNull = true; }, false},
      {"error message set", [](DownloadTask& t) { t.ErrorMessage = "连接失败"; }, true},
      {"etag set", [](DownloadTask& t) { t.ETag = "\"abc\""; }, true},
      {"final url", [](DownloadTask& t) { t.FinalURL = "http://127.0.0.1/elsewhere"; }, true},
      {"file name", [](DownloadTask& t) { t.FileName = "renamed.bin"; }, true},
      {"config edited", [](DownloadTask& t) { t.Config->ThreadCount = 3; }, true},
      {"file created", [](DownloadTask& t) { t.FileCreated = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TaskPtr> live;
    // Three tasks put the changed one in the middle, so a patch that damages the text on either
    // side of it shows up in the comparison.
    for (int i = 0; i < 3; ++i) {
      live.push_back(testing::MakeTask("t" + std::to_string(i), TaskStatus::kDownloading, 4 << 20, 4, 1024));
    }
    RunningTaskRecords records;
    auto snaps = snapshotsOf(live);
    // The first round has nothing to reuse, so it encodes all three tasks and fills the records
    // that the second round is measured against.
    ASSERT_EQ(records.Update(snaps)->dump(), freshEncoding(snaps));
    EXPECT_EQ(records.LastRound().encoded, 3u);

    live[1]->Update([&](DownloadTask& t) { c.change(t); });
    snaps = snapshotsOf(live);
    EXPECT_EQ(records.Update(snaps)->dump(), freshEncoding(snaps));
    // The counters describe the latest round only. A running total would still include the three
    // encodings of the first round.
    const auto round = records.LastRound();
    EXPECT_EQ(round.encoded, c.whole ? 1u : 0u);
    EXPECT_EQ(round.patched, c.whole ? 0u : 1u);
    EXPECT_EQ(round.kept, 2u);
  }
}

TEST(RunningTaskRecordsTest, TasksComeAndGoInTheOrderHandedIn) {
  std::vector<TaskPtr> live;
  for (int i = 0; i < 4; ++i) live.push_back(testing::MakeTask("t" + std::to_string(i), TaskStatus::kDownloading));
  RunningTaskRecords records;
  // Takes indexes into live and passes the snapshots on in exactly that order, checks the bytes,
  // and returns the counters for the caller to check.
  auto round = [&](std::vector<int> which) {
    std::vector<TaskPtr> snaps;
    for (int i : which) snaps.push_back(downloader::SnapshotTask(live[i]));
    EXPECT_EQ(records.Update(snaps)->dump(), freshEncoding(snaps));
    return records.LastRound();
  };
  round({0, 2});
  // A new task in the middle, one gone, the others kept.
  auto r = round({0, 1, 3});
  // Task 0 is the only one present in both rounds. Tasks 1 and 3 have no record yet, which gives
  // two encodings, and task 2 drops out.
  EXPECT_EQ(r.kept, 1u);
  EXPECT_EQ(r.encoded, 2u);
  // A task that left and comes back is encoded again.
  r = round({0, 1, 2, 3});
  EXPECT_EQ(r.kept, 3u);
  EXPECT_EQ(r.encoded, 1u);
}

TEST(RunningTaskRecordsTest, APayloadStillHeldIsNeverWrittenAgain) {
  auto task = testing::MakeTask("held", TaskStatus::kDownloading);
  RunningTaskRecords records;
  auto first = records.Update({downloader::SnapshotTask(task)});
  // Copies the text while the first payload is still held, as the later check needs something that
  // a write into that payload could not change too.
  const std::string before = first->dump();
  task->Downloaded.fetch_add(1);
  auto second = records.Update({downloader::SnapshotTask(task)});
  EXPECT_EQ(first->dump(), before);
  EXPECT_NE(second->dump(), before);
  // Once nobody holds it, the next round reuses it.
  first.reset();
  // Both payloads have to be let go, since either one still held would be a reader of text that
  // the next round wants to overwrite.
  second.reset();
  task->Downloaded.fetch_add(1);
  // One snapshot serves both sides of the comparison, so they describe the same moment of the
  // task.
  const auto snap = downloader::SnapshotTask(task);
  EXPECT_EQ(records.Update({snap})->dump(), freshEncoding({snap}));
  EXPECT_EQ(records.LastRound().patched, 1u);
}

}  // namespace
}  // namespace qorv::manager
