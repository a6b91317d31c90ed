// A chunk transfer on the wire: the one request of a chunk's whole rest,
// what a pause keeps of the bytes already read, one request per chunk when
// steals split the file, and the one request of a whole file that a server
// without ranges can answer.

#include "downloader/chunk_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "downloader/downloader.h"
#include "downloader/segmented_test_util.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using namespace std::chrono_literals;
using testutil::kKiB;
using testutil::kMiB;
using testing::RawHTTPServer;

TaskPtr newTask(const std::string& url, const std::string& path, int64_t size) {
  TaskPtr task = NewDownloadTask("window-task", url, path);
  task->TotalSize = size;
  task->ETag = "\"v1\"";
  task->Config->ThreadCount = 1;
  task->Config->SmartChunking = false;
  task->Config->HedgedRequestEnabled = false;
  task->Status = TaskStatus::kDownloading;
  return task;
}

// A one-connection task that a paused run left after its first `done`
// bytes: its chunk no longer starts at the file's first byte.
TaskPtr resumedTask(const std::string& url, const std::string& path, const std::string& data, int64_t done) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data.substr(0, static_cast<size_t>(done)) << std::string(data.size() - static_cast<size_t>(done), '\0');
  }
  TaskPtr task = newTask(url, path, static_cast<int64_t>(data.size()));
  auto chunk = std::make_shared<Chunk>(0, 0, static_cast<int64_t>(data.size()) - 1);
  chunk->StoreCurrent(done);
  chunk->StoreDownloadedBytes(done);
  task->Chunks = {chunk};
  task->Downloaded.store(done);
  return task;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::pair<int64_t, int64_t>> rangesAsked(const testutil::RangeFileServer& server) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& head : server.Heads()) out.emplace_back(head.range_start, head.range_end);
  return out;
}

// A clock that stands still: runs are never written for their age, so the
// transfer behaves the same on a loaded machine.
DownloaderPtr steadyDownloader() {
  DownloaderPtr d = NewDownloader(nullptr);
  d->SetClock(std::make_shared<FakeClock>());
  return d;
}

TEST(ChunkTransferTest, ARestIsAskedForInOneRequest) {
  const std::string data = testutil::RandomBytes(12 * kMiB, 21);
  testutil::RangeFileServer server(data);
  testing::TempDir dir;
  TaskPtr task = resumedTask(server.URL(), dir.File("out.bin"), data, 2 * kMiB);
  DownloaderPtr d = steadyDownloader();
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
  EXPECT_EQ(rangesAsked(server), (std::vector<std::pair<int64_t, int64_t>>{{2 * kMiB, 12 * kMiB - 1}}));
  EXPECT_EQ(server.Connections(), 1);
}

TEST(ChunkTransferTest, APauseKeepsEveryByteAlreadyReadAndResumesAfterThem) {
  const std::string data = testutil::RandomBytes(8 * kMiB, 22);
  testutil::RangeFileServer server(data);
  testing::TempDir dir;
  TaskPtr task = resumedTask(server.URL(), dir.File("out.bin"), data, 1 * kMiB);
  DownloaderPtr d = steadyDownloader();
  ContextPtr ctx = Context::WithCancel(Context::Background());
  d->OnProgress = [&](const TaskPtr& t) {
    if (t->Downloaded.load() >= 1 * kMiB + 512 * kKiB) ctx->Cancel();
  };
  Status st = d->Start(ctx, task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(task->Status, TaskStatus::kPaused);
  ASSERT_EQ(task->Chunks.size(), 1u);
  const int64_t confirmed = task->Chunks[0]->DownloadedBytes();
  EXPECT_GE(confirmed, 1 * kMiB + 512 * kKiB);
  EXPECT_LT(confirmed, static_cast<int64_t>(data.size()));
  EXPECT_EQ(task->Downloaded.load(), confirmed);
  testutil::ExpectConsistentChunks(task);
  // Every confirmed byte is in the file.
  EXPECT_EQ(fileBytes(task->Path).substr(0, static_cast<size_t>(confirmed)),
            data.substr(0, static_cast<size_t>(confirmed)));

  DownloaderPtr again = steadyDownloader();
  ASSERT_TRUE(again->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
  ASSERT_EQ(server.Heads().size(), 2u);
  EXPECT_EQ(server.Heads().at(1).range_start, confirmed);
  EXPECT_EQ(server.Heads().at(1).range_end, static_cast<int64_t>(data.size()) - 1);
}

class OneRequestPerChunkTest : public ::testing::TestWithParam<bool> {};

// However steals split the file (even shares, or the 2 MiB steals of smart
// chunking before any speed is known), the server sees one request per
// chunk: from the chunk's first byte to its end when it was asked for, and
// a holder whose End a steal lowered stops there instead of asking again.
TEST_P(OneRequestPerChunkTest, EveryChunkIsAskedForOnceForItsWholeRest) {
  const bool smart = GetParam();
  const std::string data = testutil::RandomBytes(24 * kMiB, 24);
  testutil::RangeFileServer server(data);
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()));
  task->Config->ThreadCount = 4;
  task->Config->SmartChunking = smart;
  DownloaderPtr d = steadyDownloader();
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));

  const auto heads = server.Heads();
  ASSERT_EQ(heads.size(), task->Chunks.size());
  for (const auto& head : heads) {
    auto chunk = std::find_if(task->Chunks.begin(), task->Chunks.end(),
                              [&](const ChunkPtr& c) { return c->Start == head.range_start; });
    ASSERT_NE(chunk, task->Chunks.end()) << "a request from " << head.range_start << " that starts no chunk";
    EXPECT_GE(head.range_end, (*chunk)->End()) << "chunk " << (*chunk)->ID;
  }
  // Connections are kept alive between the chunks of one worker.
  EXPECT_LE(server.Connections(), static_cast<int>(heads.size()));
  RecordProperty("requests", std::to_string(heads.size()));
  RecordProperty("connections", std::to_string(server.Connections()));
}

INSTANTIATE_TEST_SUITE_P(SmartOnAndOff, OneRequestPerChunkTest, ::testing::Bool());

// A server that ignores ranges can still serve a single connection: the
// request of the whole file is never cut into windows.
TEST(ChunkTransferTest, TheWholeFileIsAskedForInOneRequest) {
  const std::string data = testutil::RandomBytes(3 * kMiB, 23);
  testutil::RangeFileServer server(data, "\"v1\"", [&data](const testutil::HTTPRequestHead&, int) {
    return std::optional<RawHTTPServer::Reply>(
        RawHTTPServer::Reply{RawHTTPServer::Response("200 OK", {"ETag: \"v1\""}, data), false, true});
  });
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()));
  DownloaderPtr d = steadyDownloader();
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
  EXPECT_EQ(rangesAsked(server),
            (std::vector<std::pair<int64_t, int64_t>>{{0, static_cast<int64_t>(data.size()) - 1}}));
}

}  // namespace
}  // namespace qorv::downloader
