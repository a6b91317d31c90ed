// Start-up and persistence costs of the download manager with 10,000
// HTTP/FTP tasks in the task database: building the manager (open, load,
// repair, insert), one full snapshot of every task, and the progress write
// a chunk worker pays every 512 KiB (one durable transaction), alone and
// with several workers queueing on the persistence lock.
//
// The data folder lives under $TMPDIR (or /tmp); put it on the disk you
// care about, since every progress write is synced.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../tests/manager/manager_test_peer.h"
#include "../../tests/manager/test_tasks.h"
#include "base/file_util.h"
#include "base/logger.h"
#include "manager/lmdb_task_store.h"
#include "manager/download_manager.h"

namespace {

using namespace qorv;
using namespace qorv::manager;

constexpr int kTaskCount = 10'000;
constexpr int kChunksPerTask = 8;

// A data folder holding kTaskCount interrupted downloads, made once.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  const std::string& Dir() const { return dir_; }
  ~Fixture() { std::filesystem::remove_all(dir_); }

 private:
  Fixture() {
    Logger::Get().SetWriter([](std::string_view) {});
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/qorv-bench-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    dir_ = ::mkdtemp(buf.data());
    (void)WriteFileAtomic(JoinPath(dir_, "qorv_settings.json"), "{}");
    std::vector<downloader::TaskPtr> tasks;
    tasks.reserve(kTaskCount);
    for (int i = 0; i < kTaskCount; ++i) {
      tasks.push_back(testing::MakeTask(std::to_string(1'700'000'000'000'000'000LL + i),
                                        downloader::TaskStatus::kDownloading, 64 << 20,
                                        kChunksPerTask, 1 << 20));
    }
    auto store = LmdbTaskStore::NewLmdbTaskStore(JoinPath(dir_, kTaskStoreFileName));
    if (!store || !(*store)->SaveAllTasks(tasks)) std::abort();
  }
  std::string dir_;
};

std::unique_ptr<DownloadManager> build() {
  DownloadManagerOptions o;
  o.headless = true;
  o.data_dir = Fixture::Get().Dir();
  return DownloadManager::Create(o);
}

void BM_StartupWith10kTasks(benchmark::State& state) {
  Fixture::Get();
  for (auto _ : state) {
    auto m = build();
    benchmark::DoNotOptimize(m.get());
    state.PauseTiming();
    m.reset();  // the shutdown snapshot is not part of start-up
    state.ResumeTiming();
  }
  state.counters["tasks_per_s"] =
      benchmark::Counter(static_cast<double>(kTaskCount) * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StartupWith10kTasks)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullSnapshotOf10kTasks(benchmark::State& state) {
  auto m = build();
  for (auto _ : state) {
    if (!m->SaveTasks()) state.SkipWithError("snapshot failed");
  }
  state.counters["tasks_per_s"] =
      benchmark::Counter(static_cast<double>(kTaskCount) * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullSnapshotOf10kTasks)->Unit(benchmark::kMillisecond);

// One worker per benchmark thread, each on its own task, every write a
// durable transaction.
void BM_ProgressWrite(benchmark::State& state) {
  static std::unique_ptr<DownloadManager> m;
  static std::vector<downloader::TaskPtr> tasks;
  static std::vector<DownloadManagerTestPeer::Ticket> tickets;
  if (state.thread_index() == 0) {
    m = build();
    DownloadManagerTestPeer peer(*m);
    auto all = m->TaskSnapshots();
    tasks.clear();
    tickets.clear();
    for (int i = 0; i < state.threads(); ++i) {
      tasks.push_back(peer.Task(all[i]->ID));
      tickets.push_back(peer.RegisterWorker(all[i]->ID, [] {}));
    }
  }
  // Google Benchmark starts the timed loop of all threads together, after
  // thread 0's set-up above.
  for (auto _ : state) {
    DownloadManagerTestPeer peer(*m);
    auto& task = tasks[state.thread_index()];
    task->Chunks[0]->AddDownloadedBytes(512 * 1024);
    if (!peer.SaveWorkerProgress(task, tickets[state.thread_index()].generation)) {
      state.SkipWithError("progress write failed");
    }
  }
  state.counters["writes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    DownloadManagerTestPeer peer(*m);
    for (size_t i = 0; i < tasks.size(); ++i) peer.FinishWorker(tasks[i]->ID, tickets[i]);
    m.reset();
  }
}
BENCHMARK(BM_ProgressWrite)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
