// Hashing throughput of ComputeChecksum against coreutils' sha256sum and
// md5sum on the same file in the same run. The file is read once first so
// every contender hashes from the page cache. Prints the ratio
// ours / coreutils per algorithm (the goal for sha256 is at least 0.95).
//
//   checksum_bench [--size_mib=N] [google-benchmark flags]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "downloader/checksum.h"

extern char** environ;

namespace {

int64_t g_size = int64_t{256} << 20;
std::string g_path;

void makeFile() {
  char tmpl[] = "/tmp/qorv-checksum-bench-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) std::abort();
  g_path = tmpl;
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block((1 << 20) / 8);
  for (int64_t left = g_size; left > 0;) {
    for (auto& v : block) v = rng();
    size_t n = static_cast<size_t>(std::min<int64_t>(left, 1 << 20));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    left -= static_cast<int64_t>(n);
  }
  ::close(fd);
}

void ours(benchmark::State& state, const char* algo) {
  for (auto _ : state) {
    auto digest = qorv::downloader::ComputeChecksum(qorv::Context::Background(), g_path, algo);
    if (!digest) state.SkipWithError(digest.error().Message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}

// Runs `tool FILE` with its output thrown away and waits for it; timed in
// real time, since the work happens in the child.
void coreutils(benchmark::State& state, const char* tool) {
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(tool), g_path.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("coreutils tool failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}

// Remembers bytes per second per benchmark name while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) rates[run.run_name.function_name] = it->second;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0) {
      g_size = std::atoll(argv[i] + 11) << 20;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  makeFile();
  (void)qorv::downloader::ComputeChecksum(nullptr, g_path, "md5");  // warm the page cache

  benchmark::RegisterBenchmark("sha256/qorv", ours, "sha256")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
  benchmark::RegisterBenchmark("sha256/sha256sum", coreutils, "sha256sum")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
  benchmark::RegisterBenchmark("md5/qorv", ours, "md5")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
  benchmark::RegisterBenchmark("md5/md5sum", coreutils, "md5sum")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ::unlink(g_path.c_str());

  for (const char* algo : {"sha256", "md5"}) {
    std::string tool = std::string(algo) + "sum";
    auto a = reporter.rates.find(std::string(algo) + "/qorv");
    auto b = reporter.rates.find(std::string(algo) + "/" + tool);
    if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) continue;
    std::printf("%s: qorv %.0f MiB/s, %s %.0f MiB/s, ratio %.2f\n", algo, a->second / (1 << 20), tool.c_str(),
                b->second / (1 << 20), a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
