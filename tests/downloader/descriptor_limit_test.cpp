// Many downloads at once under a low descriptor limit: what one connection
// costs must stay one socket, and a moment without a free descriptor must
// make a connection wait or retry, never fail a task.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "downloader/downloader.h"
#include "downloader/probe.h"
#include "downloader/segmented_test_util.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using namespace std::chrono_literals;
using testutil::kMiB;
using testutil::Scaled;

// Lowers the soft descriptor limit of this process for its lifetime.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t limit) {
    ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    if (!ok_) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(limit, saved_.rlim_max);
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftDescriptorLimit() { Restore(); }
  void Restore() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

int openDescriptors() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// 64 tasks of 8 connections each want twice the descriptors the limit
// allows: the connections that find none wait for those of others, so every
// task ends complete with the right bytes, as it would with no limit.
TEST(DescriptorLimitTest, SixtyFourDownloadsUnderALimitOf256AllComplete) {
  constexpr int kDownloads = 64;
  constexpr int kLimit = 256;
  const int64_t size = 2 * kMiB;
  testing::TempDir root, out;
  std::vector<std::string> sha(kDownloads);
  for (int i = 0; i < kDownloads; ++i) {
    const std::string name = "f" + std::to_string(i);
    testutil::WriteRandomFile(root.File(name), size, 500 + i);
    sha[i] = testutil::Sha256File(root.File(name));
  }
  // Started before the limit is lowered: nginx is a process of its own
  // with the limit it inherits at its start. Its rate limit keeps every
  // request going for seconds (each request gets its first second's worth
  // at once), so the tasks overlap and their connections meet the limit.
  testing::NginxServer nginx(root.path(), {.limit_rate = "64k"});
  ASSERT_TRUE(nginx.ok());

  struct Run {
    TaskPtr task;
    Status probed = Ok();
    Status result = Ok();
  };
  std::vector<Run> runs(kDownloads);
  std::atomic<int> peak{0};
  {
    SoftDescriptorLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running.load()) {
        peak = std::max(peak.load(), openDescriptors());
        std::this_thread::sleep_for(5ms);
      }
    });
    ContextPtr watchdog = Context::WithTimeout(Context::Background(), 240s);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDownloads; ++i) {
      threads.emplace_back([&, i] {
        Run& r = runs[i];
        const std::string name = "f" + std::to_string(i);
        auto meta = Probe(watchdog, nginx.URL("/" + name), nullptr);
        if (!meta) {
          r.probed = Fail(meta.error());
          return;
        }
        r.task = NewDownloadTask("fd-" + name, nginx.URL("/" + name), out.File(name));
        r.task->TotalSize = meta->ContentLength;
        r.task->Config->ThreadCount = 8;
        r.task->Status = TaskStatus::kDownloading;
        DownloaderPtr d = NewDownloader(nullptr);
        d->RetryConfig = RetryConfig{5, 20ms, 200ms, nullptr};
        r.result = d->Start(watchdog, r.task);
      });
    }
    for (auto& t : threads) t.join();
    running = false;
    sampler.join();
  }
  // Otherwise the limit was never met and the run proves nothing.
  EXPECT_GE(peak.load(), kLimit * 3 / 4);

  for (int i = 0; i < kDownloads; ++i) {
    const Run& r = runs[i];
    SCOPED_TRACE("f" + std::to_string(i));
    ASSERT_TRUE(r.probed) << r.probed.error().Message();
    ASSERT_TRUE(r.result) << r.result.error().Message();
    EXPECT_EQ(r.task->Status, TaskStatus::kCompleted);
    EXPECT_EQ(testutil::Sha256File(r.task->Path), sha[i]);
  }
}

}  // namespace
}  // namespace qorv::downloader
