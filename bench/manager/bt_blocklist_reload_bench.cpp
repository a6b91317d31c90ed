// IP blocklist reload at the file's limit: 1,000,000 ranges (about 35 MB
// of "description:start-end" lines in random order). Measures
// - the reload itself (read, parse, sort and merge, install);
// - the engine form of the loaded list (lt::ip_filter);
// - reads of the current list (Lookup, Stats) while reloads run in a
//   second thread, against the same reads with no reload running: a
//   reload must never hold a reader up, so the worst read latency should
//   stay in the microseconds while a reload takes far longer.
//
// The file lives under $TMPDIR (or /tmp).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "manager/bt_blocklist.h"

namespace {

using namespace qorv;
using namespace qorv::manager;
namespace ip = boost::asio::ip;

constexpr uint32_t kRanges = 1'000'000;

// The blocklist file and an upkeep that loaded it, made once.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  BTBlocklistUpkeep& Upkeep() { return upkeep_; }
  int64_t FileBytes() const { return file_bytes_; }
  ~Fixture() { std::filesystem::remove_all(dir_); }

 private:
  Fixture() {
    Logger::Get().SetWriter([](std::string_view) {});
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/qorv-bench-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    dir_ = ::mkdtemp(buf.data());
    path_ = JoinPath(dir_, "blocklist.txt");
    // Ranges of 8 addresses spaced 16 apart, in shuffled order.
    std::vector<uint32_t> starts(kRanges);
    for (uint32_t i = 0; i < kRanges; ++i) starts[i] = 0x0B000000u + i * 16;
    std::shuffle(starts.begin(), starts.end(), std::mt19937(7));
    std::string text;
    text.reserve(size_t(kRanges) * 40);
    auto dotted = [](uint32_t a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); };
    for (uint32_t s : starts) text += fmt::format("Org {}:{}-{}\n", s % 9973, dotted(s), dotted(s + 7));
    file_bytes_ = static_cast<int64_t>(text.size());
    (void)WriteFileAtomic(path_, text);
    upkeep_.Initialize(path_);
  }

  std::string dir_;
  std::string path_;
  int64_t file_bytes_ = 0;
  OperationAdmission admission_;
  std::shared_mutex bt_config_mu_;
  BTBlocklistUpkeep upkeep_{{&admission_, &bt_config_mu_, [this] { return path_; }, nullptr}};
};

void BM_ReloadMillionRanges(benchmark::State& state) {
  auto& f = Fixture::Get();
  for (auto _ : state) {
    BlocklistReloadResult r = f.Upkeep().Reload();
    if (r.error || r.stats.RuleCount != kRanges) state.SkipWithError("reload failed");
  }
  state.counters["ranges_per_s"] =
      benchmark::Counter(double(kRanges) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(f.FileBytes() * state.iterations());
}
BENCHMARK(BM_ReloadMillionRanges)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_EngineFilterOfMillionRanges(benchmark::State& state) {
  auto snapshot = Fixture::Get().Upkeep().Blocklist()->Current();
  const ip::address gateway = ip::make_address("127.0.0.9");
  for (auto _ : state) {
    lt::ip_filter filter = torrent::ToIPFilter(*snapshot, std::span<const ip::address>(&gateway, 1));
    benchmark::DoNotOptimize(filter);
  }
}
BENCHMARK(BM_EngineFilterOfMillionRanges)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Lookups (and every 64th a statistics read) of the current list; with
// range(0) = 1 a second thread reloads the file without pause the whole
// time. Reports read latency percentiles.
void BM_ReadsWhileReloading(benchmark::State& state) {
  auto& f = Fixture::Get();
  auto list = f.Upkeep().Blocklist();
  std::atomic<bool> stop{false};
  std::atomic<int> reloads{0};
  std::thread reloader;
  if (state.range(0) == 1) {
    reloader = std::thread([&] {
      while (!stop.load()) {
        (void)f.Upkeep().Reload();
        ++reloads;
      }
    });
  }
  std::mt19937 rng(1);
  std::vector<ip::address> probes;
  for (int i = 0; i < 4096; ++i) probes.push_back(ip::make_address_v4(0x0B000000u + rng() % (kRanges * 16)));
  std::vector<int64_t> latencies;
  latencies.reserve(state.max_iterations);
  size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(list->Lookup(probes[i++ & 4095]));
    if ((i & 63) == 0) benchmark::DoNotOptimize(f.Upkeep().Stats());
    latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  if (reloader.joinable()) reloader.join();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return double(latencies[size_t(p * double(latencies.size() - 1))]) / 1000.0; };
  state.counters["p50_us"] = pct(0.5);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p99.9_us"] = pct(0.999);
  state.counters["max_us"] = pct(1.0);
  state.counters["reloads"] = reloads.load();
}
BENCHMARK(BM_ReadsWhileReloading)->Arg(0)->Arg(1)->Iterations(5'000'000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
