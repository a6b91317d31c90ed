// The segmented run when things go wrong: dropped connections, refusals,
// a remote file that changes, a full disk, a failing final sync. Every run
// must end with confirmed bytes that match what is in the file.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/logger.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/segmented_test_util.h"
#include "network/transfer_errors.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using namespace std::chrono_literals;
using testutil::HTTPRequestHead;
using testutil::kMiB;
using testing::RawHTTPServer;

TaskPtr newTask(const std::string& url, const std::string& path, int64_t size, int threads) {
  TaskPtr task = NewDownloadTask("fault-task", url, path);
  task->TotalSize = size;
  task->ETag = "\"v1\"";
  task->Config->ThreadCount = threads;
  task->Config->SmartChunking = false;
  task->Config->HedgedRequestEnabled = false;
  task->Status = TaskStatus::kDownloading;
  return task;
}

DownloaderPtr segmentRetries() {
  DownloaderPtr d = NewDownloader(nullptr);
  d->RetryConfig = RetryConfig{5, 5ms, 20ms, nullptr};
  return d;
}

// A reply that promises the whole range and breaks off half-way.
RawHTTPServer::Reply truncated(RawHTTPServer::Reply normal) {
  auto head_end = normal.bytes.find("\r\n\r\n") + 4;
  size_t body = normal.bytes.size() - head_end;
  return {normal.bytes.substr(0, head_end + body / 2), false, false};
}

TEST(SegmentedFaultsTest, DroppedConnectionsAreRetriedAndTheBytesMatch) {
  const std::string data = testutil::RandomBytes(4 * kMiB, 3);
  testutil::RangeFileServer* self = nullptr;
  testutil::RangeFileServer server(data, "\"v1\"", [&](const HTTPRequestHead& req, int serial) {
    std::optional<RawHTTPServer::Reply> r;
    if (serial % 3 == 0) r = truncated(self->Normal(req));
    return r;
  });
  self = &server;
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()), 4);
  DownloaderPtr d = segmentRetries();
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  EXPECT_EQ(task->Downloaded.load(), static_cast<int64_t>(data.size()));
  testutil::ExpectConsistentChunks(task);
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
}

TEST(SegmentedFaultsTest, TenRefusalsWithNobodyTransferringEndTheRun) {
  const std::string data = testutil::RandomBytes(1 * kMiB, 4);
  testutil::RangeFileServer server(data, "\"v1\"", [](const HTTPRequestHead&, int) {
    return std::optional<RawHTTPServer::Reply>(
        RawHTTPServer::Reply{RawHTTPServer::Response("503 Service Unavailable", {}, "busy"), false, true});
  });
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()), 10);
  DownloaderPtr d = segmentRetries();
  // The 3 s back-offs never end by themselves: only the tenth refusal can
  // end this run.
  d->SetClock(std::make_shared<FakeClock>());
  Status st = d->Start(Context::Background(), task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "下载被服务器连续拒绝，如果链接已失效请更新，若支持断点续传可尝试调小线程数（错误信息：HTTP 503: 503 Service "
      "Unavailable）"))
      << st.error().Message();
  EXPECT_EQ(task->Status, TaskStatus::kFailed);
  EXPECT_EQ(task->ErrorMessage, st.error().Message());
  EXPECT_EQ(server.Requests(), 10);
  testutil::ExpectConsistentChunks(task);

  // The count survives into the next run of the same task: its first
  // refusal with nobody transferring ends it.
  task->Config->ThreadCount = 1;
  task->Chunks.clear();
  Status again = segmentRetries()->Start(Context::Background(), task);
  ASSERT_FALSE(again);
  EXPECT_EQ(server.Requests(), 11);
}

TEST(SegmentedFaultsTest, ChangedETagEndsTheRunAsRemoteFileChanged) {
  const std::string data = testutil::RandomBytes(4 * kMiB, 5);
  testutil::RangeFileServer* self = nullptr;
  testutil::RangeFileServer server(data, "\"v1\"", [&](const HTTPRequestHead&, int serial) {
    if (serial == 1) self->SetETag("\"v2\"");
    return std::optional<RawHTTPServer::Reply>();
  });
  self = &server;
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()), 1);
  task->Config->SmartChunking = true;
  task->Config->ThreadCount = 4;
  DownloaderPtr d = segmentRetries();
  Status st = d->Start(Context::Background(), task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(network::ErrRemoteFileChanged)) << st.error().Message();
  EXPECT_EQ(task->Status, TaskStatus::kFailed);
  EXPECT_EQ(task->ErrorMessage, network::ErrRemoteFileChanged.Message());
  testutil::ExpectConsistentChunks(task);
  // The change was seen on a later request, and every ranged request
  // carried the task's validator.
  EXPECT_GE(server.Requests(), 2);
  int ranged = 0;
  for (auto& head : server.Heads()) {
    if (head.range_start < 0) continue;
    ++ranged;
    EXPECT_EQ(head.headers["if-range"], "\"v1\"") << head.target << " from " << head.range_start;
  }
  EXPECT_GE(ranged, 2);
}

TEST(SegmentedFaultsTest, FullDiskFailsWithCursorsAtTheConfirmedBytes) {
  // A volume with 1.5 MiB free that the download fills. Its free space
  // drops only as bytes are counted, and each of the four transfers holds
  // up to a run (1 MiB) read and reserved but not yet written, so a
  // measurement can grant those bytes again, as a real volume would before
  // the write itself fails; this fake fails no write. The file is large
  // enough that the run still cannot get through however the transfers
  // interleave: at most the free space plus what they hold.
  const std::string data = testutil::RandomBytes(16 * kMiB, 6);
  testutil::RangeFileServer server(data);
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()), 4);
  ScopedVolumeFreeSpace fake([&](const std::string&) -> Result<int64_t> {
    return std::max<int64_t>(3 * kMiB / 2 - task->Downloaded.load(), 0);
  });
  DownloaderPtr d = segmentRetries();
  Status st = d->Start(Context::Background(), task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDiskSpaceError(st.error())) << st.error().Message();
  EXPECT_EQ(task->Status, TaskStatus::kFailed);
  EXPECT_EQ(task->ErrorMessage, st.error().Message());
  for (const auto& c : task->Chunks) {
    if (c->Status == ChunkStatus::kCompleted) continue;
    EXPECT_EQ(c->Current(), c->Start + c->DownloadedBytes()) << "chunk " << c->ID;
  }
  testutil::ExpectConsistentChunks(task);
}

TEST(SegmentedFaultsTest, FailedFinalSyncDropsAllProgressEvenWhenPaused) {
  const std::string data = testutil::RandomBytes(1 * kMiB, 8);
  testutil::RangeFileServer server(data);
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()), 2);
  DownloaderPtr d = segmentRetries();
  d->SetFileOps([](DownloadFile&) -> Status { return Fail(Error::FromErrno(EIO, "fsync")); }, nullptr);
  Status st = d->Start(Context::Background(), task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("同步文件失败: ")) << st.error().Message();
  EXPECT_EQ(task->Status, TaskStatus::kFailed);
  EXPECT_EQ(task->Downloaded.load(), 0);
  for (const auto& c : task->Chunks) {
    EXPECT_EQ(c->Current(), c->Start);
    EXPECT_EQ(c->DownloadedBytes(), 0);
  }
}

TEST(SegmentedFaultsTest, CancelledRunIsPausedAndResumes) {
  const std::string data = testutil::RandomBytes(4 * kMiB, 9);
  std::atomic<bool> slow{true};
  testutil::RangeFileServer* self = nullptr;
  testutil::RangeFileServer server(data, "\"v1\"", [&](const HTTPRequestHead& req, int) {
    std::optional<RawHTTPServer::Reply> r;
    // Hold every transfer half-way so the pause finds them in flight.
    if (slow) {
      r = self->Normal(req);
      r->hang = true;
      r->bytes = truncated(*r).bytes;
    }
    return r;
  });
  self = &server;
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()), 4);
  DownloaderPtr d = segmentRetries();
  ContextPtr ctx = Context::WithCancel(Context::Background());
  // Pause once every transfer has taken its half and hangs (a stalled
  // transfer reports no progress, so the task's counter is watched).
  std::atomic<bool> returned{false};
  std::thread pauser([&] {
    while (task->Downloaded.load() < 1 * kMiB && !returned) std::this_thread::sleep_for(1ms);
    ctx->Cancel();
  });
  Status st = d->Start(ctx, task);
  returned = true;
  pauser.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(task->Status, TaskStatus::kPaused);
  testutil::ExpectConsistentChunks(task);
  EXPECT_GT(task->Downloaded.load(), 0);

  slow = false;
  DownloaderPtr again = segmentRetries();
  ASSERT_TRUE(again->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
  testutil::ExpectConsistentChunks(task);
}

// A reply that sends half its body and then holds the connection open
// without another byte.
RawHTTPServer::Reply stalledHalfWay(RawHTTPServer::Reply normal) {
  RawHTTPServer::Reply r = truncated(std::move(normal));
  r.hang = true;
  return r;
}

TEST(SegmentedFaultsTest, StalledHolderDoesNotHoldARunWhoseBytesAllArrived) {
  const std::string data = testutil::RandomBytes(8 * kMiB, 12);
  const int64_t second_half = static_cast<int64_t>(data.size()) / 2;
  std::atomic<bool> stalled{false};
  testutil::RangeFileServer* self = nullptr;
  testutil::RangeFileServer server(data, "\"v1\"", [&](const HTTPRequestHead& req, int) {
    std::optional<RawHTTPServer::Reply> r;
    // The second chunk's first answer stops half-way; steals and a hedge
    // then bring every byte of it over other connections.
    if (req.range_start == second_half && !stalled.exchange(true)) r = stalledHalfWay(self->Normal(req));
    return r;
  });
  self = &server;
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()), 2);
  task->Config->HedgedRequestEnabled = true;
  // Longer than the watchdog: only the end of the run can free the holder.
  task->Config->ReadTimeout = 120s;
  DownloaderPtr d = segmentRetries();
  ContextPtr watchdog = Context::WithTimeout(Context::Background(), 60s);
  ASSERT_TRUE(d->Start(watchdog, task)) << task->ErrorMessage;
  EXPECT_TRUE(stalled.load());
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  for (const auto& c : task->Chunks) EXPECT_EQ(c->Status, ChunkStatus::kCompleted) << "chunk " << c->ID;
  testutil::ExpectConsistentChunks(task);
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
}

TEST(SegmentedFaultsTest, ConnectionSilentForTheReadTimeoutIsGivenUpAndItsChunkRetried) {
  const std::string data = testutil::RandomBytes(2 * kMiB, 13);
  testutil::RangeFileServer* self = nullptr;
  testutil::RangeFileServer server(data, "\"v1\"", [&](const HTTPRequestHead& req, int serial) {
    std::optional<RawHTTPServer::Reply> r;
    if (serial == 0) r = stalledHalfWay(self->Normal(req));
    return r;
  });
  self = &server;
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()), 1);
  task->Config->ReadTimeout = 300ms;
  DownloaderPtr d = segmentRetries();
  ContextPtr watchdog = Context::WithTimeout(Context::Background(), 60s);
  ASSERT_TRUE(d->Start(watchdog, task)) << task->ErrorMessage;
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
  // The retry asked for the rest after the confirmed half.
  auto heads = server.Heads();
  ASSERT_GE(heads.size(), 2u);
  EXPECT_EQ(heads[1].range_start, static_cast<int64_t>(data.size()) / 2);
}

// A server that ignores Range: every answer is the whole file with 200;
// the first breaks off half-way.
struct RangeIgnoringCase {
  const char* name;
  int threads;
  const char* task_etag;    // "" for none
  const char* server_etag;  // "" for none
  enum Outcome { kCompletesFromScratch, kRemoteFileChanged, kRangeRefused } outcome;
  friend void PrintTo(const RangeIgnoringCase& c, std::ostream* os) { *os << c.name; }
};

class RangeIgnoringServerTest : public ::testing::TestWithParam<RangeIgnoringCase> {};

TEST_P(RangeIgnoringServerTest, RetryStartsAgainFromTheFirstByteOnlyWhenSafe) {
  const RangeIgnoringCase& c = GetParam();
  const std::string data = testutil::RandomBytes(2 * kMiB, 14);
  testutil::RangeFileServer server(data, "\"v1\"", [&](const HTTPRequestHead&, int serial) {
    std::vector<std::string> headers;
    if (*c.server_etag) headers.push_back(std::string("ETag: ") + c.server_etag);
    RawHTTPServer::Reply whole{RawHTTPServer::Response("200 OK", headers, data), false, true};
    return std::optional<RawHTTPServer::Reply>(serial == 0 ? truncated(whole) : whole);
  });
  testing::TempDir dir;
  TaskPtr task = newTask(server.URL(), dir.File("out.bin"), static_cast<int64_t>(data.size()), c.threads);
  task->ETag = c.task_etag;
  DownloaderPtr d = segmentRetries();
  Status st = d->Start(Context::Background(), task);
  switch (c.outcome) {
    case RangeIgnoringCase::kCompletesFromScratch:
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(task->Status, TaskStatus::kCompleted);
      EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data));
      EXPECT_EQ(server.Requests(), 2);
      break;
    case RangeIgnoringCase::kRemoteFileChanged:
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(network::ErrRemoteFileChanged)) << st.error().Message();
      break;
    case RangeIgnoringCase::kRangeRefused:
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find("服务器忽略 Range 返回 200"), std::string::npos) << st.error().Message();
      break;
  }
  testutil::ExpectConsistentChunks(task);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeIgnoringServerTest,
    ::testing::Values(
        RangeIgnoringCase{"NoValidators", 1, "", "", RangeIgnoringCase::kCompletesFromScratch},
        RangeIgnoringCase{"SameETag", 1, "\"v1\"", "\"v1\"", RangeIgnoringCase::kCompletesFromScratch},
        // The answer is another version of the file: never written.
        RangeIgnoringCase{"ChangedETag", 1, "\"v1\"", "\"v2\"", RangeIgnoringCase::kRemoteFileChanged},
        // Nothing proves the answer is the same version.
        RangeIgnoringCase{"ETagMissing", 1, "\"v1\"", "", RangeIgnoringCase::kRemoteFileChanged},
        // Other chunks own other bytes: a start from the first byte would
        // overwrite them.
        RangeIgnoringCase{"TwoThreads", 2, "", "", RangeIgnoringCase::kRangeRefused}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorv::downloader
