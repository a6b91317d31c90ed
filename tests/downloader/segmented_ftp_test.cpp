// Segmented FTP downloads from pyftpdlib when a transfer is left in the
// middle: a pause, a culled attempt and a failed read. The server reports
// the abort of every transfer left early when its response is closed; that
// report must not cost the bytes already confirmed.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "downloader/downloader.h"
#include "downloader/segmented_test_util.h"
#include "network/client_factory.h"
#include "network/ftp_transport.h"
#include "support/ftp_servers.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using namespace std::chrono_literals;
using testutil::kMiB;

constexpr const char* kHost = "127.0.0.63";
constexpr int kThreads = 4;

class SegmentedFTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = testutil::RandomBytes(std::max<int64_t>(testutil::Scaled(16 * kMiB), 4 * kMiB), 21);
    root_.Write("file.bin", data_);
    server_ = std::make_unique<testing::PyFTPServer>(kHost, root_.path(), "user", "secret");
    ASSERT_GT(server_->port(), 0);
  }

  TaskPtr newTask() {
    TaskPtr task = NewDownloadTask("ftp-task", server_->URL("file.bin"), out_.File("out.bin"));
    task->TotalSize = static_cast<int64_t>(data_.size());
    task->Config->ThreadCount = kThreads;
    task->Config->SmartChunking = false;
    task->Config->HedgedRequestEnabled = false;
    task->Config->FTPPassiveMode = true;
    task->Status = TaskStatus::kDownloading;
    return task;
  }

  static DownloaderPtr quickRetries() {
    DownloaderPtr d = NewDownloader(nullptr);
    d->RetryConfig = RetryConfig{5, 5ms, 20ms, nullptr};
    return d;
  }

  // The file holds the source's bytes over every chunk's confirmed part.
  void expectConfirmedBytesOnDisk(const TaskPtr& task) {
    std::ifstream in(task->Path, std::ios::binary);
    std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(disk.size(), data_.size());
    for (const auto& c : task->Chunks) {
      const auto from = static_cast<size_t>(c->Start);
      const auto n = static_cast<size_t>(c->DownloadedBytes());
      EXPECT_EQ(disk.compare(from, n, data_, from, n), 0) << "chunk " << c->ID;
    }
  }

  void expectComplete(const TaskPtr& task) {
    EXPECT_EQ(task->Status, TaskStatus::kCompleted) << task->ErrorMessage;
    EXPECT_EQ(testutil::Sha256File(task->Path), testutil::Sha256Hex(data_));
    testutil::ExpectConsistentChunks(task);
  }

  testing::TempDir root_;
  testing::TempDir out_;
  std::string data_;
  std::unique_ptr<testing::PyFTPServer> server_;
};

// Counts the task's confirmed bytes at every report and remembers whether
// they ever went back.
struct ProgressWatch {
  std::atomic<int64_t> high{0};
  std::atomic<bool> went_back{false};
  void Seen(const TaskPtr& task) {
    const int64_t now = task->Downloaded.load();
    if (now < high.load()) went_back = true;
    int64_t prev = high.load();
    while (now > prev && !high.compare_exchange_weak(prev, now)) {
    }
  }
};

TEST_F(SegmentedFTPTest, PauseKeepsEveryConfirmedByteAndResumes) {
  TaskPtr task = newTask();
  // Stretched by the task's own limit: written in runs, a worker's whole
  // chunk can otherwise arrive before its first report, leaving nothing to
  // pause.
  task->Config->SpeedLimit = static_cast<int64_t>(data_.size()) / 2;
  DownloaderPtr d = quickRetries();
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::atomic<int64_t> at_pause{-1};
  d->OnProgress = [&](const TaskPtr& t) {
    const int64_t now = t->Downloaded.load();
    int64_t unset = -1;
    // Pause in the middle of the transfers: the reporting worker has more
    // of its chunk to read.
    if (now >= static_cast<int64_t>(data_.size()) / 4 && at_pause.compare_exchange_strong(unset, now)) ctx->Cancel();
  };
  Status st = d->Start(ctx, task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().Message();
  ASSERT_EQ(task->Status, TaskStatus::kPaused) << task->ErrorMessage;
  ASSERT_GT(at_pause.load(), 0);
  EXPECT_GE(task->Downloaded.load(), at_pause.load());
  testutil::ExpectConsistentChunks(task);
  expectConfirmedBytesOnDisk(task);

  ASSERT_TRUE(quickRetries()->Start(Context::Background(), task)) << task->ErrorMessage;
  expectComplete(task);
}

TEST_F(SegmentedFTPTest, CulledAttemptsKeepTheirBytesAndTheRunCompletes) {
  TaskPtr task = newTask();
  // The task's own limit stretches the run over about two seconds, so the
  // workers transfer side by side however slowly the machine sets up their
  // control connections (unthrottled, one worker could finish its chunk
  // before the next one logs in).
  task->Config->SpeedLimit = static_cast<int64_t>(data_.size()) / 2;
  DownloaderPtr d = quickRetries();
  // The culler never ticks by itself; the report below measures once and
  // counts every active worker as slow, so every attempt in flight is culled.
  d->SetCullerOptions({.interval = 1h, .lowFactor = 1e9, .lowStreak = 1, .cooldown = 0s});
  d->SetWorkerCullingEnabled(true);
  ProgressWatch watch;
  std::atomic<size_t> culled{0};
  std::mutex tick_mu;
  d->OnProgress = [&](const TaskPtr& t) {
    watch.Seen(t);
    // A measurement needs two transferring workers, and the culled attempts
    // must have confirmed bytes of their own to keep.
    if (t->Downloaded.load() < static_cast<int64_t>(data_.size()) / 8 || t->ActiveWorkers.load() < 2) return;
    std::lock_guard lock(tick_mu);
    if (culled.load() == 0) culled = d->currentCuller()->Tick().size();
  };
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_GE(culled.load(), 1u);
  EXPECT_FALSE(watch.went_back);
  expectComplete(task);
}

// Wraps the FTP transport: the first `failures` bodies fail a read after
// `after` bytes as a broken connection does, and the real transfer is left
// in the middle, to be closed like any other.
class FailingReadTransport final : public network::RoundTripper {
 public:
  FailingReadTransport(std::shared_ptr<network::RoundTripper> inner, std::atomic<int>* failures, int64_t after)
      : inner_(std::move(inner)), failures_(failures), after_(after) {}

  Result<network::Response> RoundTrip(const network::Request& req) override {
    auto resp = inner_->RoundTrip(req);
    if (resp && req.Method == "GET" && failures_->fetch_sub(1) > 0) {
      resp->Body = std::make_unique<Body>(std::move(resp->Body), after_);
    }
    return resp;
  }

 private:
  class Body final : public network::BodyReader {
   public:
    Body(std::unique_ptr<network::BodyReader> inner, int64_t after) : inner_(std::move(inner)), left_(after) {}
    network::ReadResult Read(std::span<char> buf) override {
      if (left_ <= 0) {
        return {0, Error::FromCode(std::make_error_code(std::errc::connection_reset),
                                   "read tcp: connection reset by peer")};
      }
      auto r = inner_->Read(buf.first(std::min<size_t>(buf.size(), static_cast<size_t>(left_))));
      left_ -= static_cast<int64_t>(r.n);
      return r;
    }
    Status Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<network::BodyReader> inner_;
    int64_t left_;
  };

  std::shared_ptr<network::RoundTripper> inner_;
  std::atomic<int>* failures_;
  const int64_t after_;
};

TEST_F(SegmentedFTPTest, FailedReadIsRetriedWithTheConfirmedBytesKept) {
  TaskPtr task = newTask();
  DownloaderPtr d = quickRetries();
  std::atomic<int> failures{kThreads};
  const int64_t after = static_cast<int64_t>(data_.size()) / kThreads / 2;
  d->SetClientFactory([&](const config::DownloadConfig& cfg, const std::string& target) {
    auto client = network::NewClientWithOverrideIP(cfg, target);
    client->RegisterProtocol(
        "ftp", std::make_shared<FailingReadTransport>(std::make_shared<network::FTPTransport>(cfg), &failures, after));
    return client;
  });
  ProgressWatch watch;
  d->OnProgress = [&](const TaskPtr& t) { watch.Seen(t); };
  ASSERT_TRUE(d->Start(Context::Background(), task)) << task->ErrorMessage;
  EXPECT_LE(failures.load(), 0);
  EXPECT_FALSE(watch.went_back);
  expectComplete(task);
}

}  // namespace
}  // namespace qorv::downloader
