// A chunk transfer on the wire: the request windows it asks for over its
// kept-alive connection, what a pause keeps of the window in flight, and
// the one request of a whole file that a server without ranges can answer.

#include "downloader/chunk_transfer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "downloader/downloader.h"
#include "downloader/request_window.h"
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

std::vector<std::pair<int64_t, int64_t>> rangesAsked(const testutil::RangeFileServer& server) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& head : server.Heads()) out.emplace_back(head.range_start, head.range_end);
  return out;
}

// No adaptation happens on a clock that stands still: every window is the
// smallest one, so the requests are known in advance.
DownloaderPtr steadyDownloader() {
  DownloaderPtr d = NewDownloader(nullptr);
  d->SetClock(std::make_shared<FakeClock>());
  return d;
}

TEST(ChunkTransferTest, ARestIsAskedForWindowByWindowOverOneConnection) {
  static_assert(RequestWindow::kMinWindow == 2 * kMiB, "the ranges below assume 2 MiB windows");
  const std::string data = testutil::RandomBytes(12 * kMiB, 21);
  testutil::RangeFileServer server(data);
  testing::TempDir dir;
  TaskPtr task = resumedTask(server.URL(), dir.File("out.bin"), data, 2 * kMiB);
  DownloaderPtr d = steadyDownloader();
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));

  // Whole windows while the rest is long; near the end never more than half
  // the rest (what a steal would leave), and the last 512 KiB at once.
  const std::vector<std::pair<int64_t, int64_t>> want = {
      {2 * kMiB, 4 * kMiB - 1},  {4 * kMiB, 6 * kMiB - 1},  {6 * kMiB, 8 * kMiB - 1},
      {8 * kMiB, 10 * kMiB - 1}, {10 * kMiB, 11 * kMiB - 1}, {11 * kMiB, 11 * kMiB + 512 * kKiB - 1},
      {11 * kMiB + 512 * kKiB, 12 * kMiB - 1},
  };
  EXPECT_EQ(rangesAsked(server), want);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(ChunkTransferTest, APauseKeepsTheRestOfTheWindowAlreadyAskedFor) {
  const std::string data = testutil::RandomBytes(8 * kMiB, 22);
  testutil::RangeFileServer server(data);
  testing::TempDir dir;
  TaskPtr task = resumedTask(server.URL(), dir.File("out.bin"), data, 1 * kMiB);
  DownloaderPtr d = steadyDownloader();
  // A grace that never runs out makes the outcome independent of timing.
  d->SetCancelGrace(1h);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  // The first progress report comes half-way through the first window.
  d->OnProgress = [&](const TaskPtr& t) {
    if (t->Downloaded.load() >= 1 * kMiB + 512 * kKiB) ctx->Cancel();
  };
  Status st = d->Start(ctx, task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(task->Status, TaskStatus::kPaused);
  // Everything the server was asked for is in the file and confirmed.
  const int64_t window_end = 1 * kMiB + RequestWindow::kMinWindow;
  ASSERT_EQ(rangesAsked(server), (std::vector<std::pair<int64_t, int64_t>>{{1 * kMiB, window_end - 1}}));
  EXPECT_EQ(task->Downloaded.load(), window_end);
  ASSERT_EQ(task->Chunks.size(), 1u);
  EXPECT_EQ(task->Chunks[0]->DownloadedBytes(), window_end);
  testutil::ExpectConsistentChunks(task);

  DownloaderPtr again = steadyDownloader();
  ASSERT_TRUE(again->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
  EXPECT_EQ(server.Heads().at(1).range_start, window_end);
}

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
