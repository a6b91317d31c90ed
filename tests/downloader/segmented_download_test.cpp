// End-to-end runs of the segmented download against real servers on
// loopback: nginx (plain, TLS, rate-limited per address), pyftpdlib,
// tinyproxy and microsocks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/logger.h"
#include "downloader/cache_pool.h"
#include "downloader/downloader.h"
#include "downloader/segmented_test_util.h"
#include "network/ip_blacklist.h"
#include "support/ftp_servers.h"
#include "support/local_servers.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using namespace std::chrono_literals;
using testutil::kMiB;
using testutil::Scaled;

TaskPtr newTask(const std::string& url, const std::string& path, int64_t size, int threads, bool smart) {
  TaskPtr task = NewDownloadTask("seg-task", url, path);
  task->TotalSize = size;
  task->Config->ThreadCount = threads;
  task->Config->SmartChunking = smart;
  task->Config->HedgedRequestEnabled = false;
  task->Config->ValidateCertificate = false;
  task->Config->DiskCacheSize = 512 * kMiB;
  task->Status = TaskStatus::kDownloading;
  return task;
}

DownloaderPtr newDownloader() {
  DownloaderPtr d = NewDownloader(nullptr);
  d->DefaultTLSFingerprint = "chrome";
  return d;
}

class NginxDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalCachePool(512);
    size_ = Scaled(200 * kMiB);
    testutil::WriteRandomFile(root_.File("file.bin"), size_, 7);
    sha_ = testutil::Sha256File(root_.File("file.bin"));
  }

  testing::TempDir root_;
  testing::TempDir out_;
  int64_t size_ = 0;
  std::string sha_;
};

class NginxSmartChunkingTest : public NginxDownloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NginxSmartChunkingTest, SixteenConnectionsGiveTheRightBytes) {
  testutil::MultiNginx nginx(root_.path(), {});
  ASSERT_TRUE(nginx.ok());
  TaskPtr task = newTask(nginx.URL("/file.bin"), out_.File("file.bin"), size_, 16, GetParam());
  DownloaderPtr d = newDownloader();
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  EXPECT_EQ(task->Downloaded.load(), size_);
  testutil::ExpectConsistentChunks(task);
  EXPECT_EQ(testutil::Sha256File(task->Path), sha_);
}

INSTANTIATE_TEST_SUITE_P(SmartOnAndOff, NginxSmartChunkingTest, ::testing::Bool());

// A chunk is asked for whole (one request per chunk), so a pause leaves
// behind what the server had already pushed into the connection; what it
// keeps is every byte it read, and the next run asks for none of them again.
TEST_F(NginxDownloadTest, PausedAtHalfResumesWithoutAskingForAConfirmedByteAgain) {
  // nginx counts a byte as sent once its socket buffer took it; a small
  // send buffer keeps that count close to what reached us. Each connection
  // is held to a rate at which the whole run takes about a second and a
  // half, so the pause lands while every chunk is still being read, however
  // busy the machine (unthrottled, the last bytes of every chunk can arrive
  // before the pause does, and the first run completes).
  const std::string per_connection = std::to_string(Scaled(8 * kMiB) / 1024) + "k";
  testutil::MultiNginx nginx(root_.path(), {{{"127.0.0.1", per_connection}}, false, "sndbuf=64k"});
  ASSERT_TRUE(nginx.ok());
  TaskPtr task = newTask(nginx.URL("/file.bin"), out_.File("file.bin"), size_, 16, false);
  DownloaderPtr d = newDownloader();
  ContextPtr ctx = Context::WithCancel(Context::Background());
  // Cancel from the progress callback once half is confirmed, as a pause
  // from the UI would.
  d->OnProgress = [&](const TaskPtr& t) {
    if (t->Downloaded.load() >= size_ / 2) ctx->Cancel();
  };
  Status first = d->Start(ctx, task);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrCanceled));
  EXPECT_EQ(task->Status, TaskStatus::kPaused);
  ASSERT_FALSE(task->Chunks.empty());
  testutil::ExpectConsistentChunks(task);
  const int64_t confirmed = task->Downloaded.load();
  EXPECT_LT(confirmed, size_);
  // The confirmed part of every chunk at the pause.
  std::vector<std::pair<int64_t, int64_t>> kept;
  for (const auto& c : task->Chunks) {
    if (c->DownloadedBytes() > 0) kept.emplace_back(c->Start, c->Start + c->DownloadedBytes());
  }
  const size_t first_requests = nginx.AccessLog().size();
  const int64_t sent_first = nginx.BytesSent();

  DownloaderPtr again = newDownloader();
  ASSERT_TRUE(again->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  EXPECT_EQ(task->Downloaded.load(), size_);
  testutil::ExpectConsistentChunks(task);
  EXPECT_EQ(testutil::Sha256File(task->Path), sha_);
  const auto log = nginx.AccessLog();
  for (size_t i = first_requests; i < log.size(); ++i) {
    int64_t from = -1, to = -1;
    ASSERT_EQ(std::sscanf(log[i].range.c_str(), "bytes=%lld-%lld", reinterpret_cast<long long*>(&from),
                          reinterpret_cast<long long*>(&to)),
              2)
        << log[i].range;
    for (const auto& [start, end] : kept) {
      EXPECT_FALSE(from < end && to >= start)
          << "the resumed run asked for " << log[i].range << ", which covers confirmed bytes [" << start << ","
          << end << ")";
    }
  }
  // What the pause cost: bytes nginx counted as sent beyond the file's size
  // (what was in flight at the pause, and at the steals of both runs).
  RecordProperty("served_twice_bytes", std::to_string(nginx.BytesSent() - size_));
  RecordProperty("in_flight_at_pause_bytes", std::to_string(sent_first - confirmed));
  RecordProperty("requests", std::to_string(log.size()));
}

// One address answers at full speed, the other is throttled: hedging and
// culling must keep the download close to the fast address alone.
// What a throttled second address costs in time is a benchmark's question
// (download_compare --throttled-second-address 2m); here the download over
// both addresses uses both and ends with the right bytes.
TEST_F(NginxDownloadTest, ThrottledSecondAddressStillGivesTheWholeFile) {
  const int64_t size = Scaled(100 * kMiB);
  testutil::WriteRandomFile(root_.File("big.bin"), size, 11);
  const std::string sha = testutil::Sha256File(root_.File("big.bin"));
  testutil::MultiNginx nginx(root_.path(), {{{"127.0.0.2", ""}, {"127.0.0.3", "2m"}}, false, ""});
  ASSERT_TRUE(nginx.ok());

  TaskPtr task = newTask(nginx.URL("/big.bin", "127.0.0.2"), out_.File("mixed.bin"), size, 16, true);
  task->Config->HedgedRequestEnabled = true;
  task->Config->TargetIP = "127.0.0.2,127.0.0.3";
  DownloaderPtr d = newDownloader();
  d->SetWorkerCullingEnabled(true);
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), sha);
  testutil::ExpectConsistentChunks(task);
  std::set<std::string> used;
  for (const auto& l : nginx.AccessLog()) used.insert(l.server_addr);
  EXPECT_EQ(used, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
}

TEST_F(NginxDownloadTest, HTTPSWithChromeProfile) {
  testutil::MultiNginx nginx(root_.path(), {{{"127.0.0.1", ""}}, true, ""});
  ASSERT_TRUE(nginx.ok());
  TaskPtr task = newTask(nginx.URL("/file.bin"), out_.File("file.bin"), size_, 16, true);
  task->Config->TLSFingerprint = "chrome";
  DownloaderPtr d = newDownloader();
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), sha_);
  testutil::ExpectConsistentChunks(task);
}

TEST_F(NginxDownloadTest, ThroughTinyproxyAndMicrosocks) {
  testutil::MultiNginx nginx(root_.path(), {});
  ASSERT_TRUE(nginx.ok());
  testing::TinyproxyServer http_proxy;
  testing::MicrosocksServer socks_proxy;
  ASSERT_TRUE(http_proxy.ok());
  ASSERT_TRUE(socks_proxy.ok());
  struct Case {
    config::ProxyType type;
    std::string ip;
    int port;
  };
  for (const Case& c : {Case{config::ProxyType::kHTTP, http_proxy.ip(), http_proxy.port()},
                        Case{config::ProxyType::kSOCKS5, socks_proxy.ip(), socks_proxy.port()}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // Each case is a task of its own, with a file of its own.
    TaskPtr task = newTask(nginx.URL("/file.bin"), out_.File(fmt::format("proxied-{}.bin", static_cast<int>(c.type))),
                           size_, 16, true);
    task->Config->ProxyType = c.type;
    task->Config->ProxyAddress = c.ip;
    task->Config->ProxyPort = c.port;
    DownloaderPtr d = newDownloader();
    ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
    EXPECT_EQ(testutil::Sha256File(task->Path), sha_);
    testutil::ExpectConsistentChunks(task);
  }
}

TEST_F(NginxDownloadTest, FTPWithEightConnections) {
  testing::PyFTPServer ftp("127.0.0.1", root_.path(), "user", "secret");
  ASSERT_GT(ftp.port(), 0);
  TaskPtr task = newTask(ftp.URL("file.bin"), out_.File("file.bin"), size_, 8, true);
  DownloaderPtr d = newDownloader();
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  EXPECT_EQ(testutil::Sha256File(task->Path), sha_);
  testutil::ExpectConsistentChunks(task);
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread leaves /proc/self/task a moment after the join returns;
// a thread still running (a sleeping release, a culler) stays far longer.
bool threadsBackTo(int n) {
  const auto deadline = std::chrono::steady_clock::now() + 100ms;
  while (threadCount() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SegmentedRunThreadsTest, CompletedAndPausedRunsLeaveNoThreadBehind) {
  testing::TempDir root, out;
  const int64_t size = 8 * kMiB;
  testutil::WriteRandomFile(root.File("file.bin"), size, 11);
  testutil::MultiNginx nginx(root.path(), {});
  ASSERT_TRUE(nginx.ok());
  int runs = 0;
  auto run = [&](const ContextPtr& ctx, const ProgressSaver& progress) {
    // Each run is a new task: a file of its own.
    TaskPtr task = newTask(nginx.URL("/file.bin"), out.File(fmt::format("file-{}.bin", ++runs)), size, 4, false);
    DownloaderPtr d = newDownloader();
    d->SetWorkerCullingEnabled(true);
    d->OnProgress = progress;
    Status st = d->Start(ctx, task);
    return std::make_pair(st ? std::string() : st.error().Message(), task->Status);
  };
  auto pause = [&] {
    ContextPtr ctx = Context::WithCancel(Context::Background());
    return run(ctx, [ctx](const TaskPtr&) { ctx->Cancel(); }).second;
  };
  // The process-wide threads a run starts the first time it needs them:
  // the IP blacklist's sweep and the timer of context deadlines (a pause's
  // culler or a deadline).
  (void)network::GetBlacklist();
  (void)Context::WithTimeout(Context::Background(), 1h);
  const int baseline = threadCount();

  // A completed run with a culler and the release after completion.
  EXPECT_EQ(run(Context::Background(), nullptr).second, TaskStatus::kCompleted);
  EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
  // A paused run and the release after a pause.
  EXPECT_EQ(pause(), TaskStatus::kPaused);
  EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace qorv::downloader
