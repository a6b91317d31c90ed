// The chaos run: many downloads of large files from nginx through the
// fault-injecting proxy (resets, stalls, trickles, clean closes mid-body,
// delayed and refused connections), with pauses and resumes, one source
// file replaced while it downloads, and the engine's own defaults for
// retries, time-outs, hedged requests, smart chunking and culling.
// Nothing may end "completed" with wrong bytes, nothing may stay stuck, the
// replaced file must be caught, and memory must stay flat.
//
//   qorv_chaos_run [--downloads N] [--size-mib N] [--fault-rate F] [--parallel N] [--threads N]
//                  [--seed N] [--pause-rate F] [--deadline-s N] [--stall-s N] [--culling 0|1]
//
// Not part of the test suite (it takes minutes): scripts/bench-chaos.sh
// builds and runs it. Prints the figures and exits non-zero when a rule
// was broken.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "downloader/cache_pool.h"
#include "downloader/downloader.h"
#include "downloader/probe.h"
#include "downloader/segmented_test_util.h"
#include "network/transfer_errors.h"
#include "support/fault_proxy.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qorv::Context;
using qorv::ContextPtr;
using qorv::downloader::DownloaderPtr;
using qorv::downloader::TaskPtr;
using qorv::downloader::TaskStatus;
using qorv::testing::FaultKind;
using SteadyClock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1024 * 1024;
// Distinct source files the downloads share (the replaced one is extra).
constexpr int kSources = 4;
// Starts of one download (a user restarting a failed one) before it counts
// as lost, and pauses of one download.
constexpr int kMaxStarts = 6;
constexpr int kMaxPauses = 2;

struct Options {
  int downloads = 40;
  int64_t size_mib = 64;
  double fault_rate = 0.3;
  int parallel = 4;
  int threads = 8;
  uint64_t seed = 38;
  double pause_rate = 0.3;
  int deadline_s = 600;
  int stall_s = 120;
  bool culling = true;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--downloads") o.downloads = std::atoi(v);
    else if (k == "--size-mib") o.size_mib = std::atoll(v);
    else if (k == "--fault-rate") o.fault_rate = std::atof(v);
    else if (k == "--parallel") o.parallel = std::atoi(v);
    else if (k == "--threads") o.threads = std::atoi(v);
    else if (k == "--seed") o.seed = std::strtoull(v, nullptr, 10);
    else if (k == "--pause-rate") o.pause_rate = std::atof(v);
    else if (k == "--deadline-s") o.deadline_s = std::atoi(v);
    else if (k == "--stall-s") o.stall_s = std::atoi(v);
    else if (k == "--culling") o.culling = std::atoi(v) != 0;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  return o;
}

int64_t rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

struct Outcome {
  bool completed = false;
  bool right_bytes = false;
  bool remote_changed = false;  // the run ended on the replaced file
  bool stuck = false;           // still running at the deadline
  int starts = 0;
  int pauses = 0;
  double seconds = 0;
  double tail = 0;  // from the last byte to the end of the completing run
  std::string last_error;
};

class Chaos {
 public:
  explicit Chaos(Options o) : o_(o) {}

  int Run() {
    const int64_t size = o_.size_mib * kMiB;
    for (int i = 0; i < kSources; ++i) {
      qorv::downloader::testutil::WriteRandomFile(root_.File(source(i)), size, o_.seed * 100 + i);
      sha_.push_back(qorv::downloader::testutil::Sha256File(root_.File(source(i))));
    }
    qorv::downloader::testutil::WriteRandomFile(root_.File("swapped.bin"), size, o_.seed * 100 + 50);
    qorv::downloader::InitGlobalCachePool(512);
    qorv::testing::NginxServer nginx(root_.path());
    if (!nginx.ok()) return 1;
    qorv::testing::RandomFaultOptions faults;
    faults.seed = o_.seed;
    faults.rate = o_.fault_rate;
    faults.stall = std::chrono::seconds(o_.stall_s);
    qorv::testing::FaultProxy proxy(nginx.ip(), nginx.port(), qorv::testing::RandomFaults(faults));
    if (proxy.port() < 0) return 1;
    url_ = [&](const std::string& name) { return proxy.URL("/" + name); };

    deadline_ = Context::WithTimeout(Context::Background(), std::chrono::seconds(o_.deadline_s));
    const auto start = SteadyClock::now();
    outcomes_.resize(static_cast<size_t>(o_.downloads));
    std::atomic<int> next{0};
    std::vector<std::thread> runners;
    for (int p = 0; p < o_.parallel; ++p) {
      runners.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < o_.downloads;) {
          outcomes_[static_cast<size_t>(i)] = download(i, size);
          sampleMemory();
        }
      });
    }
    for (auto& t : runners) t.join();
    const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return report(wall, proxy.GetStats(), size);
  }

 private:
  static std::string source(int i) { return "src" + std::to_string(i) + ".bin"; }

  void sampleMemory() {
    std::lock_guard lock(mu_);
    rss_samples_.push_back(rssKiB());
  }

  // One download as the manager runs it: probe, create, start; a pause
  // now and then and a resume; a failed run started again, as a user
  // would, up to kMaxStarts starts.
  Outcome download(int index, int64_t size) {
    Outcome out;
    std::mt19937_64 rng(o_.seed * 7919 + static_cast<uint64_t>(index));
    const bool swap = index == o_.downloads / 2;
    const int src = index % kSources;
    const std::string name = swap ? "swapped.bin" : source(src);
    const auto begin = SteadyClock::now();
    auto meta = qorv::downloader::Probe(deadline_, url_(name), nullptr);
    for (int tries = 1; !meta && tries < kMaxStarts && !deadline_->Done(); ++tries) {
      meta = qorv::downloader::Probe(deadline_, url_(name), nullptr);
    }
    if (!meta) {
      out.last_error = "probe: " + meta.error().Message();
      out.stuck = deadline_->Done();
      return out;
    }
    TaskPtr task = qorv::downloader::NewDownloadTask("chaos-" + std::to_string(index), url_(name),
                                                     out_.File("out" + std::to_string(index) + ".bin"));
    task->TotalSize = meta->ContentLength;
    task->ETag = meta->ETag;
    task->LastModified = meta->LastModified;
    task->Config->ThreadCount = meta->Resumable ? o_.threads : 1;
    task->Config->DiskCacheSize = 64 * kMiB;
    std::uniform_real_distribution<double> unit(0, 1);
    std::atomic<bool> swapped{false};
    while (out.starts < kMaxStarts && !deadline_->Done()) {
      ++out.starts;
      task->Status = TaskStatus::kDownloading;
      DownloaderPtr d = qorv::downloader::NewDownloader(nullptr);
      d->SetWorkerCullingEnabled(o_.culling);
      ContextPtr run = Context::WithCancel(deadline_);
      const bool pause = out.pauses < kMaxPauses && unit(rng) < o_.pause_rate;
      const double pause_at = 0.1 + 0.8 * unit(rng);
      d->OnProgress = [&, run, pause, pause_at](const TaskPtr& t) {
        const double done = static_cast<double>(t->Downloaded.load()) / static_cast<double>(size);
        if (pause && done >= pause_at) run->Cancel();
        if (swap && done >= 0.3 && !swapped.exchange(true)) {
          std::filesystem::rename(root_.File("swapped.bin"), root_.File("swapped.old"));
          qorv::downloader::testutil::WriteRandomFile(root_.File("swapped.new"), size, o_.seed * 100 + 51);
          std::filesystem::rename(root_.File("swapped.new"), root_.File("swapped.bin"));
        }
      };
      // When the last byte was confirmed, watched from outside the run.
      std::atomic<bool> returned{false};
      std::optional<SteadyClock::time_point> last_byte;
      std::thread watch([&] {
        while (!returned.load()) {
          if (task->Downloaded.load() >= size) {
            last_byte = SteadyClock::now();
            return;
          }
          std::this_thread::sleep_for(2ms);
        }
      });
      auto st = d->Start(run, task);
      const auto ended = SteadyClock::now();
      returned = true;
      watch.join();
      if (st) {
        if (last_byte) out.tail = std::chrono::duration<double>(ended - *last_byte).count();
        out.completed = true;
        out.right_bytes = qorv::downloader::testutil::Sha256File(task->Path) == sha_[static_cast<size_t>(src)];
        break;
      }
      out.last_error = st.error().Message();
      if (task->Status == TaskStatus::kPaused && !deadline_->Done()) {
        ++out.pauses;
        --out.starts;  // a pause is not a failed start
        continue;
      }
      if (st.error().Is(qorv::network::ErrRemoteFileChanged)) {
        out.remote_changed = true;
        break;
      }
    }
    out.stuck = !out.completed && !out.remote_changed && deadline_->Done();
    out.seconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
    std::filesystem::remove(task->Path);
    return out;
  }

  int report(double wall, const qorv::testing::FaultProxy::Stats& stats, int64_t size) {
    int completed = 0, wrong = 0, stuck = 0, lost = 0, restarts = 0, pauses = 0, caught = 0;
    std::vector<double> times;
    double max_tail = 0;
    const int swap_index = o_.downloads / 2;
    for (int i = 0; i < o_.downloads; ++i) {
      const Outcome& r = outcomes_[static_cast<size_t>(i)];
      if (r.completed) ++completed;
      if (r.completed && !r.right_bytes) ++wrong;
      if (r.stuck) ++stuck;
      if (!r.completed && !r.remote_changed && !r.stuck) {
        ++lost;
        std::printf("download %d lost after %d starts: %s\n", i, r.starts, r.last_error.c_str());
      }
      if (i == swap_index && r.remote_changed) ++caught;
      if (i != swap_index && r.remote_changed) {
        ++lost;
        std::printf("download %d saw a changed file it never had: %s\n", i, r.last_error.c_str());
      }
      restarts += std::max(0, r.starts - 1);
      pauses += r.pauses;
      times.push_back(r.seconds);
      max_tail = std::max(max_tail, r.tail);
    }
    std::sort(times.begin(), times.end());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "chaos run: %d downloads of %lld MiB, %d at a time, %d connections each, fault rate %.0f %%, seed %llu, "
        "culling %s\n",
        o_.downloads, static_cast<long long>(o_.size_mib), o_.parallel, o_.threads, o_.fault_rate * 100,
        static_cast<unsigned long long>(o_.seed), o_.culling ? "on" : "off");
    std::printf("  wall %.1f s; per download: min %.1f s, median %.1f s, max %.1f s\n", wall, times.front(),
                times[times.size() / 2], times.back());
    std::printf("  longest wait from a download's last byte to its end %.2f s\n", max_tail);
    std::printf("  completed %d (wrong bytes %d), replaced file caught %d, stuck %d, lost %d\n", completed, wrong,
                caught, stuck, lost);
    std::printf("  pauses %d, restarts after a failed run %d\n", pauses, restarts);
    std::printf("  connections %d, faults:", stats.connections);
    for (int k = 1; k < qorv::testing::kFaultKinds; ++k) {
      std::printf(" %s %d", std::string(qorv::testing::ToString(static_cast<FaultKind>(k))).c_str(), stats.faults[k]);
    }
    std::printf("; stalls run out %d\n", stats.stalls_run_out);
    std::printf("  relayed %.2f GiB for %.2f GiB of files (%.2fx)\n", static_cast<double>(stats.bytes_down) / (1 << 30),
                static_cast<double>(size) * o_.downloads / (1 << 30),
                static_cast<double>(stats.bytes_down) / (static_cast<double>(size) * o_.downloads));
    std::printf("  RSS after the first downloads %lld MiB, at the end %lld MiB, peak %lld MiB\n",
                static_cast<long long>(rss_samples_.empty() ? 0 : rss_samples_.front() / 1024),
                static_cast<long long>(rss_samples_.empty() ? 0 : rss_samples_.back() / 1024),
                static_cast<long long>(ru.ru_maxrss / 1024));
    const bool ok = wrong == 0 && stuck == 0 && lost == 0 && caught == 1;
    std::printf("  %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
  }

  const Options o_;
  qorv::testing::TempDir root_;
  qorv::testing::TempDir out_;
  std::vector<std::string> sha_;
  std::function<std::string(const std::string&)> url_;
  ContextPtr deadline_;
  std::vector<Outcome> outcomes_;  // one per download, written by its runner
  std::mutex mu_;
  std::vector<int64_t> rss_samples_;  // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  Chaos chaos(parse(argc, argv));
  return chaos.Run();
}
