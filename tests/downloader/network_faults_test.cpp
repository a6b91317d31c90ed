// Downloads and probes through a seeded fault-injecting proxy in front of
// nginx: stalled connections, a server that cannot resume and breaks off,
// a probe whose first connection fails. Every download must end with the
// right bytes, and none may wait on a connection it no longer needs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "downloader/downloader.h"
#include "downloader/probe.h"
#include "downloader/segmented_test_util.h"
#include "support/fault_proxy.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::FaultKind;
using testing::FaultProxy;
using testutil::kMiB;
using testutil::Scaled;
using SteadyClock = std::chrono::steady_clock;

// A task as the manager makes one from a probe of a resumable file, with
// the engine's defaults for everything else.
TaskPtr newTask(const std::string& id, const std::string& url, const std::string& path, int64_t size,
                int threads) {
  TaskPtr task = NewDownloadTask(id, url, path);
  task->TotalSize = size;
  task->Config->ThreadCount = threads;
  task->Status = TaskStatus::kDownloading;
  return task;
}

DownloaderPtr quickRetries() {
  DownloaderPtr d = NewDownloader(nullptr);
  d->RetryConfig = RetryConfig{5, 5ms, 50ms, nullptr};
  return d;
}

// When a task's confirmed bytes first reached its size.
class LastByteWatch {
 public:
  explicit LastByteWatch(TaskPtr task) : task_(std::move(task)) {
    // The bytes are looked at before the stop: a watcher that a busy
    // machine kept asleep until the run had returned still sees the last
    // byte (late, which only makes the check below easier to pass).
    thread_ = std::thread([this] {
      for (;;) {
        if (task_->Downloaded.load() >= task_->TotalSize) {
          at_ = SteadyClock::now();
          return;
        }
        if (stop_.load()) return;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~LastByteWatch() { Stop(); }
  std::optional<SteadyClock::time_point> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return at_;
  }

 private:
  const TaskPtr task_;
  std::atomic<bool> stop_{false};
  std::optional<SteadyClock::time_point> at_;  // written by the thread, read after its join
  std::thread thread_;
};

class NetworkFaultsTest : public ::testing::Test {
 protected:
  void writeFile(const std::string& name, int64_t size, uint64_t seed) {
    testutil::WriteRandomFile(root_.File(name), size, seed);
    sha_[name] = testutil::Sha256File(root_.File(name));
  }

  testing::TempDir root_;
  testing::TempDir out_;
  std::map<std::string, std::string> sha_;
};

// Slow end-to-end (a quarter GiB through the proxy in the plain build).
TEST_F(NetworkFaultsTest, FifthOfConnectionsStalledForTwoMinutesFourDownloadsEndAtTheirLastByte) {
  constexpr int kDownloads = 4;
  const int64_t size = Scaled(64 * kMiB);
  for (int i = 0; i < kDownloads; ++i) writeFile("f" + std::to_string(i), size, 100 + i);
  testing::NginxServer nginx(root_.path());
  ASSERT_TRUE(nginx.ok());
  FaultProxy proxy(nginx.ip(), nginx.port(),
                   testing::RandomFaults({.seed = 38,
                                          .rate = 0.2,
                                          .kinds = {FaultKind::kStall},
                                          // Within what one connection carries at the scaled size,
                                          // so drawn stalls reach their byte in sanitizer builds too.
                                          .max_after_bytes = Scaled(4 * kMiB),
                                          .stall = std::chrono::minutes(2)}));
  ASSERT_GT(proxy.port(), 0);

  struct Run {
    TaskPtr task;
    Status result = Ok();
    std::optional<SteadyClock::time_point> last_byte;
    SteadyClock::time_point returned;
  };
  std::vector<Run> runs(kDownloads);
  std::vector<std::thread> threads;
  ContextPtr watchdog = Context::WithTimeout(Context::Background(), 90s);
  for (int i = 0; i < kDownloads; ++i) {
    const std::string name = "f" + std::to_string(i);
    runs[i].task = newTask("stall-" + name, proxy.URL("/" + name), out_.File(name), size, 8);
    // Hedged requests and smart chunking on, culling off (the defaults):
    // only the end of the run frees a holder whose chunk a hedge finished.
    // The read time-out still ends a stall whose rest nobody can take.
    runs[i].task->Config->ReadTimeout = 20s;
    threads.emplace_back([&, i] {
      Run& r = runs[i];
      LastByteWatch watch(r.task);
      r.result = quickRetries()->Start(watchdog, r.task);
      r.returned = SteadyClock::now();
      r.last_byte = watch.Stop();
    });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < kDownloads; ++i) {
    const Run& r = runs[i];
    const std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(r.result) << name << ": " << r.result.error().Message();
    EXPECT_EQ(r.task->Status, TaskStatus::kCompleted) << name;
    EXPECT_EQ(testutil::Sha256File(r.task->Path), sha_[name]) << name;
    ASSERT_TRUE(r.last_byte) << name;
    // Far below both the stalls and the read time-out.
    EXPECT_LT(r.returned - *r.last_byte, 5s) << name;
  }
  const auto stats = proxy.GetStats();
  EXPECT_GT(stats.Count(FaultKind::kStall), 0);
  EXPECT_EQ(stats.stalls_run_out, 0);
}

TEST_F(NetworkFaultsTest, ConnectionSilentForLongerThanTheReadTimeoutIsGivenUp) {
  const int64_t size = Scaled(16 * kMiB);
  writeFile("file.bin", size, 3);
  testing::NginxServer nginx(root_.path());
  ASSERT_TRUE(nginx.ok());
  FaultProxy proxy(nginx.ip(), nginx.port(), [](int index) {
    Fault f;
    if (index == 0) f = {.kind = FaultKind::kStall, .after_bytes = 1 * kMiB, .duration = std::chrono::minutes(2)};
    return f;
  });
  TaskPtr task = newTask("silent", proxy.URL("/file.bin"), out_.File("file.bin"), size, 1);
  task->Config->ReadTimeout = 500ms;
  ContextPtr watchdog = Context::WithTimeout(Context::Background(), 60s);
  ASSERT_TRUE(quickRetries()->Start(watchdog, task)) << task->ErrorMessage;
  EXPECT_EQ(testutil::Sha256File(task->Path), sha_["file.bin"]);
  const auto stats = proxy.GetStats();
  EXPECT_EQ(stats.Count(FaultKind::kStall), 1);
  EXPECT_EQ(stats.connections, 2);
  EXPECT_EQ(stats.stalls_run_out, 0);
}

TEST_F(NetworkFaultsTest, RangeIgnoringServerResetAt20MBCompletesFromAFreshStart) {
  const int64_t size = Scaled(32 * kMiB);
  const int64_t reset_at = Scaled(20'000'000);
  writeFile("file.bin", size, 4);
  testing::NginxServer nginx(root_.path(), {.extra_server_config = "max_ranges 0;"});
  ASSERT_TRUE(nginx.ok());

  // What the manager learns before it creates the task.
  auto meta = Probe(nginx.URL("/file.bin"), nullptr);
  ASSERT_TRUE(meta) << meta.error().Message();
  ASSERT_EQ(meta->ContentLength, size);
  ASSERT_FALSE(meta->Resumable);

  FaultProxy proxy(nginx.ip(), nginx.port(), [&](int index) {
    Fault f;
    if (index == 0) f = {.kind = FaultKind::kReset, .after_bytes = reset_at};
    return f;
  });
  // Not resumable: one connection.
  TaskPtr task = newTask("no-range", proxy.URL("/file.bin"), out_.File("file.bin"), size, 1);
  task->ETag = meta->ETag;
  task->LastModified = meta->LastModified;
  DownloaderPtr d = quickRetries();
  ContextPtr watchdog = Context::WithTimeout(Context::Background(), 60s);
  ASSERT_TRUE(d->Start(watchdog, task)) << task->ErrorMessage;
  EXPECT_EQ(task->Status, TaskStatus::kCompleted);
  EXPECT_EQ(testutil::Sha256File(task->Path), sha_["file.bin"]);
  const auto stats = proxy.GetStats();
  EXPECT_EQ(stats.Count(FaultKind::kReset), 1);
  EXPECT_EQ(stats.connections, 2);
  // The whole file came again after the reset.
  EXPECT_GE(stats.bytes_down, reset_at + size);
}

struct FirstConnectionCase {
  const char* name;
  Fault fault;
  friend void PrintTo(const FirstConnectionCase& c, std::ostream* os) { *os << c.name; }
};

class ProbeFirstConnectionTest : public NetworkFaultsTest,
                                 public ::testing::WithParamInterface<FirstConnectionCase> {};

TEST_P(ProbeFirstConnectionTest, ProbeSucceedsOnTheNextConnection) {
  writeFile("file.bin", 1 * kMiB, 5);
  testing::NginxServer nginx(root_.path());
  ASSERT_TRUE(nginx.ok());
  const Fault first = GetParam().fault;
  FaultProxy proxy(nginx.ip(), nginx.port(), [&](int index) { return index == 0 ? first : Fault{}; });
  auto meta = Probe(proxy.URL("/file.bin"), nullptr);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->ContentLength, 1 * kMiB);
  EXPECT_TRUE(meta->Resumable);
  EXPECT_EQ(proxy.GetStats().Count(first.kind), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProbeFirstConnectionTest,
    ::testing::Values(FirstConnectionCase{"Refused", {.kind = FaultKind::kRefuse}},
                      FirstConnectionCase{"ResetBeforeTheAnswer", {.kind = FaultKind::kReset, .after_bytes = 0}},
                      FirstConnectionCase{"ClosedBeforeTheAnswer", {.kind = FaultKind::kCleanClose, .after_bytes = 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkFaultsTest, ProbeRetriesEndWithTheRequestsCancellation) {
  writeFile("file.bin", 1 * kMiB, 6);
  testing::NginxServer nginx(root_.path());
  ASSERT_TRUE(nginx.ok());
  FaultProxy proxy(nginx.ip(), nginx.port(), [](int) { return Fault{.kind = FaultKind::kRefuse}; });
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // Once the first attempt has failed, the probe waits before its retry.
    while (proxy.GetStats().Count(FaultKind::kRefuse) == 0) std::this_thread::sleep_for(1ms);
    ctx->Cancel();
  });
  auto meta = Probe(ctx, proxy.URL("/file.bin"), nullptr);
  canceller.join();
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().Is(ErrCanceled)) << meta.error().Message();
}

TEST_F(NetworkFaultsTest, ProbeRetriesStopWithinTheTasksReadTimeout) {
  writeFile("file.bin", 1 * kMiB, 7);
  testing::NginxServer nginx(root_.path());
  ASSERT_TRUE(nginx.ok());
  FaultProxy proxy(nginx.ip(), nginx.port(), [](int) { return Fault{.kind = FaultKind::kRefuse}; });
  config::DownloadConfig cfg = config::DefaultConfig();
  // Room for the first two pauses (250 ms, 750 ms) only.
  cfg.ReadTimeout = 1500ms;
  auto meta = Probe(proxy.URL("/file.bin"), &cfg);
  ASSERT_FALSE(meta);
  // The reset right after accept reaches the client either while it still
  // waits for its connect to complete (a dial error, which names no IP) or
  // once it has sent the request (which names the connection's IP).
  const std::string& message = meta.error().Message();
  EXPECT_TRUE(message.starts_with("候选 IP 探测均失败（已尝试 1 个）: 127.0.0.1: ") ||
              message.starts_with("候选 IP 探测均失败（已尝试 1 个）: 未知 IP: Get \"http://127.0.0.1:"))
      << message;
  EXPECT_EQ(proxy.GetStats().connections, 3);
}

}  // namespace
}  // namespace qorv::downloader
