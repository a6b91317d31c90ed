// One round of the progress monitor as the window sees it every second:
// the speed pass and the tasks_updated event (built and encoded, as the
// desktop shell's emitter does), with a few running tasks among many idle
// ones. The round's CPU time (the calling thread's) is measured with
// 10,000 idle tasks and with none, alternating, and printed with the ratio:
// a round should cost what the running tasks cost, not the whole list, and
// of those only what changed since the last round is encoded again.
//
//   monitor_round_bench [--idle 10000] [--running 16] [--rounds 2000] [--runs 5]

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../tests/manager/manager_test_peer.h"
#include "../../tests/manager/test_tasks.h"
#include "base/file_util.h"
#include "base/logger.h"
#include "manager/download_manager.h"

namespace {

using namespace qorv;
using namespace qorv::manager;

double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A manager holding `idle` paused tasks and `running` downloading ones,
// with an emitter that encodes every event.
class Rig {
 public:
  Rig(int idle, int running) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/qorv-bench-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    dir_ = ::mkdtemp(buf.data());
    (void)WriteFileAtomic(JoinPath(dir_, "qorv_settings.json"), "{}");
    DownloadManagerOptions o;
    o.data_dir = dir_;
    o.clock = clock_;  // the monitor's own thread never ticks: the rounds run here
    m_ = DownloadManager::Create(o);
    peer_ = std::make_unique<DownloadManagerTestPeer>(*m_);
    m_->SetEventEmitter([this](const std::string& name, const Json& payload) {
      encoded_bytes_ += name.size() + payload.dump().size();
    });
    m_->SetContext(Context::Background());
    // The fake clock's steps would wake the monitor's own loop too: the
    // rounds run here alone.
    peer_->StopMonitor();
    // The running tasks are spread evenly through the creation order.
    const int stride = running > 0 ? (idle + running) / running : 0;
    int n = 0;
    for (int i = 0; i < idle + running; ++i) {
      const bool runs = stride > 0 && i % stride == 0 && n < running;
      if (runs) ++n;
      auto t = testing::MakeTask(fmt::format("{}", 1'700'000'000'000'000'000LL + i),
                                 runs ? downloader::TaskStatus::kDownloading : downloader::TaskStatus::kPaused,
                                 64 << 20, 8, 1 << 20);
      if (runs) running_.push_back(t);
      peer_->AddTask(t);
    }
  }
  ~Rig() {
    (void)m_->Shutdown();
    m_.reset();
    std::filesystem::remove_all(dir_);
  }
  // CPU seconds per round over `rounds` rounds.
  double Measure(int rounds) {
    const double begin = threadCPUSeconds();
    for (int i = 0; i < rounds; ++i) {
      for (auto& t : running_) t->Downloaded.fetch_add(4096);
      clock_->Advance(std::chrono::seconds(1));
      peer_->CalculateSpeeds();
      peer_->EmitBulkUpdate();
    }
    return (threadCPUSeconds() - begin) / rounds;
  }
  size_t Encoded() const { return encoded_bytes_; }
  RunningTaskRecords::RoundStats LastRound() const { return peer_->LastTasksUpdatedRound(); }

 private:
  std::string dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<DownloadManager> m_;
  std::unique_ptr<DownloadManagerTestPeer> peer_;
  std::vector<downloader::TaskPtr> running_;
  size_t encoded_bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int idle = 10'000, running = 16, rounds = 2000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--idle") idle = std::atoi(argv[i + 1]);
    else if (k == "--running") running = std::atoi(argv[i + 1]);
    else if (k == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (k == "--runs") runs = std::atoi(argv[i + 1]);
  }
  Logger::Get().SetWriter([](std::string_view) {});
  Rig many(idle, running);
  Rig none(0, running);
  many.Measure(rounds / 10);  // warm
  none.Measure(rounds / 10);
  std::vector<double> with_idle, without, pairs;
  for (int r = 0; r < runs; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = many.Measure(rounds);
      b = none.Measure(rounds);
    } else {
      b = none.Measure(rounds);
      a = many.Measure(rounds);
    }
    with_idle.push_back(a);
    without.push_back(b);
    pairs.push_back(a / b);
  }
  const double round_cpu = median(with_idle);
  std::printf("== progress monitor round (speed pass + tasks_updated, encoded), %d running tasks, "
              "%d alternating runs of %d rounds ==\n",
              running, runs, rounds);
  std::printf("with %6d idle tasks: %9.1f us CPU per round\n", idle, round_cpu * 1e6);
  std::printf("with      0 idle tasks: %9.1f us CPU per round\n", median(without) * 1e6);
  std::printf("ratio (median of the per-run ratios): %.2fx\n", median(pairs));
  const auto last = many.LastRound();
  std::printf("tasks_updated records in the last round: %zu encoded whole, %zu patched, %zu kept\n", last.encoded,
              last.patched, last.kept);
  std::printf("target round with %d idle tasks < 1 ms CPU: %s\n", idle, round_cpu < 1e-3 ? "met" : "MISSED");
  return round_cpu < 1e-3 ? 0 : 2;
}
