// Download throughput and CPU of our engine against a stock libtorrent
// 2.0.8 leecher (python3-libtorrent, libtorrent's own storage) and aria2c,
// in the same run: a 1 GiB torrent (v1, then hybrid; aria2c speaks v1
// only) seeded by a stock libtorrent session on 127.0.0.2, each leecher on
// its own loopback address, everything in tmpfs. Each leecher downloads
// the torrent three times; the medians of wall time and of CPU seconds per
// GiB are printed with our ratios to the stock leecher. Then seeding: the
// stock leecher takes the torrent from our engine (default settings,
// encryption "preferred"), alternating with its runs from the stock seeder,
// and the ratio of the two times is printed.
//
//   engine_download_bench [--mib N] [--runs N] [--tmp DIR]
//
// Not a unit test: run it by hand on a quiet machine. It needs
// /usr/bin/python3 with python3-libtorrent, aria2c and opentracker.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libtorrent/torrent_status.hpp>

#include "support/subprocess.h"
#include "torrent/engine/libtorrent_engine.h"
#include "torrent/engine/libtorrent_torrent.h"
#include "torrent/storage/task_fixture.h"
#include "torrent/support/opentracker_server.h"
#include "torrent/support/torrent_maker.h"
#include "qorv_paths/QORV_BENCH_TORRENT_DIR.h"

namespace fs = std::filesystem;
using namespace qorv;
using namespace qorv::torrent;
using SteadyClock = std::chrono::steady_clock;
namespace tt = qorv::torrent::testing;

namespace {

struct Sample {
  double seconds = 0;
  double cpu = 0;  // user + system seconds
};

double cpuOf(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

double selfCPU() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpuOf(r);
}

// Runs a program to its end; wall time and its CPU (from wait4).
Sample runChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = SteadyClock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  Sample s{std::chrono::duration<double>(SteadyClock::now() - start).count(), cpuOf(r)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "{} failed (status {})\n", argv[0], status);
    s.seconds = -1;
  }
  return s;
}

void clearDir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
}

// Our engine on 127.0.0.3 (no DHT, PEX, uTP or port forwarding) with the
// rig's task added and its data checked; nothing (the reason printed) when
// either step fails.
std::optional<std::pair<std::shared_ptr<LibtorrentEngine>, EngineAddResult>> startOurs(tt::TaskRig& rig) {
  LibtorrentEngineConfig cfg;
  cfg.ListenIP = "127.0.0.3";
  cfg.NoDHT = cfg.DisablePEX = cfg.DisableUTP = cfg.DisablePortForwarding = true;
  LibtorrentEngineOptions opts;
  opts.metainfo_dir = rig.metainfo_dir();
  auto engine = LibtorrentEngine::New(cfg, opts);
  if (!engine) {
    fmt::print(stderr, "engine: {}\n", engine.error().Message());
    return std::nullopt;
  }
  EngineAddResult added = (*engine)->AddTask(rig.task(), rig.torrent().metainfo);
  if (added.error) {
    fmt::print(stderr, "add: {}\n", added.error.Message());
    return std::nullopt;
  }
  (void)added.torrent->VerifyDataContext(Context::Background(), nullptr);
  return std::pair{*engine, std::move(added)};
}

Sample runOurs(tt::TaskRig& rig, const lt::tcp::endpoint& seeder) {
  clearDir(rig.save_root());
  fs::remove(rig.ResumePath());
  const double cpu0 = selfCPU();
  const auto start = SteadyClock::now();
  auto ours = startOurs(rig);
  if (!ours) return {-1, 0};
  auto& [engine, added] = *ours;
  auto& vt = dynamic_cast<LibtorrentTorrent&>(*added.torrent);
  vt.handle().connect_peer(seeder);
  const auto deadline = start + std::chrono::minutes(10);
  bool done = false;
  while (!done && SteadyClock::now() < deadline) {
    lt::torrent_status s = vt.handle().status({});
    done = s.is_finished && s.state != lt::torrent_status::checking_files;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Sample out{std::chrono::duration<double>(SteadyClock::now() - start).count(), 0};
  added.torrent->Drop();
  (void)added.storage->Close();
  (void)engine->Close();
  out.cpu = selfCPU() - cpu0;
  if (!done) out.seconds = -1;
  return out;
}

// Our engine seeding the rig's data (left complete by runOurs) with the
// default settings, to a stock libtorrent leecher: the leecher's wall time.
Sample runOurSeed(tt::TaskRig& rig, const std::string& script, const std::string& leech_dir) {
  auto ours = startOurs(rig);
  if (!ours) return {-1, 0};
  auto& [engine, added] = *ours;
  auto& vt = dynamic_cast<LibtorrentTorrent&>(*added.torrent);
  const auto deadline = SteadyClock::now() + std::chrono::minutes(10);
  while (!vt.handle().status({}).is_seeding && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double cpu0 = selfCPU();
  clearDir(leech_dir);
  Sample out = runChild({"/usr/bin/python3", script, "leech", "127.0.0.9", rig.task().MetainfoRef, leech_dir,
                         fmt::format("127.0.0.3:{}", engine->ListenPort())});
  out.cpu = selfCPU() - cpu0;  // our side's CPU while it seeded
  added.torrent->Drop();
  (void)added.storage->Close();
  (void)engine->Close();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
  std::string name;
  std::vector<Sample> samples{};
  double MedianSeconds() const {
    std::vector<double> v;
    for (auto& s : samples) v.push_back(s.seconds);
    return median(v);
  }
  double MedianCPU() const {
    std::vector<double> v;
    for (auto& s : samples) v.push_back(s.cpu);
    return median(v);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  int runs = 3;
  std::string tmp = "/dev/shm";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoll(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
    if (a == "--tmp") tmp = argv[i + 1];
  }
  setenv("TMPDIR", tmp.c_str(), 1);
  const double gib = static_cast<double>(mib) / 1024.0;
  const std::string script = std::string(QORV_BENCH_TORRENT_DIR) + "/lt_peer.py";

  for (tt::Flavor flavor : {tt::Flavor::kV1, tt::Flavor::kHybrid}) {
    const bool v1 = flavor == tt::Flavor::kV1;
    tt::TorrentRecipe recipe;
    recipe.flavor = flavor;
    recipe.files = {{"big.bin", mib << 20}};
    recipe.name = "content";
    recipe.piece_length = 1 << 20;
    fmt::print("making the {} torrent of {} MiB...\n", v1 ? "v1" : "hybrid", mib);
    tt::TaskRig rig(recipe);

    // The seeder, and a tracker only aria2c needs (it takes no peer by hand).
    qorv::testing::OpentrackerServer tracker({rig.torrent().info_hash_v1}, "127.0.0.4");
    lt::entry meta = tt::DecodeEntry(rig.torrent().metainfo);
    meta["announce"] = tracker.HTTPURL();
    const std::string tracked = rig.metainfo_dir() + "/tracked.torrent";
    std::ofstream(tracked, std::ios::binary) << tt::Bencode(meta);
    const std::string port_file = rig.metainfo_dir() + "/seeder.out";
    qorv::testing::Subprocess seeder({"/usr/bin/python3", script, "seed", "127.0.0.2", tracked, rig.torrent().save_dir},
                                     port_file);
    int seed_port = 0;
    for (int i = 0; i < 500 && seed_port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(port_file);
      std::string word;
      if (in >> word >> seed_port && word != "port") seed_port = 0;
    }
    if (seed_port == 0) {
      fmt::print(stderr, "the seeder did not start\n");
      return 1;
    }
    const lt::tcp::endpoint seed_ep(lt::make_address("127.0.0.2"), static_cast<uint16_t>(seed_port));

    Row ours{"qorv engine"}, stock{"stock libtorrent"}, aria{"aria2c"}, our_seed{"qorv seeding"};
    const std::string stock_dir = tmp + "/qorv-bench-stock";
    const std::string aria_dir = tmp + "/qorv-bench-aria2";
    const std::string seed_leech_dir = tmp + "/qorv-bench-seed-leech";
    for (int r = 0; r < runs; ++r) {
      ours.samples.push_back(runOurs(rig, seed_ep));
      // Seeding, alternating with the stock seeder's run below: the same
      // stock leecher takes the torrent from our engine.
      our_seed.samples.push_back(runOurSeed(rig, script, seed_leech_dir));
      clearDir(stock_dir);
      stock.samples.push_back(runChild({"/usr/bin/python3", script, "leech", "127.0.0.7", rig.task().MetainfoRef,
                                        stock_dir, fmt::format("127.0.0.2:{}", seed_port)}));
      if (v1 && qorv::testing::HaveProgram("aria2c")) {
        clearDir(aria_dir);
        aria.samples.push_back(runChild({"aria2c", "--enable-dht=false", "--enable-dht6=false",
                                         "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--seed-time=0",
                                         "--file-allocation=none", "--interface=127.0.0.8", "--summary-interval=0",
                                         "--console-log-level=warn", "--dir=" + aria_dir, tracked}));
      }
    }
    clearDir(stock_dir);
    clearDir(aria_dir);
    clearDir(seed_leech_dir);
    clearDir(rig.save_root());

    fmt::print("\n{} torrent, {:.2f} GiB, median of {}\n", v1 ? "v1" : "hybrid", gib, runs);
    fmt::print("{:<18} {:>10} {:>12} {:>14}\n", "leecher", "time s", "MiB/s", "CPU s per GiB");
    for (const Row* row : {&ours, &stock, &aria}) {
      if (row->samples.empty()) continue;
      double t = row->MedianSeconds();
      fmt::print("{:<18} {:>10.2f} {:>12.0f} {:>14.2f}\n", row->name, t, t > 0 ? mib / t : 0, row->MedianCPU() / gib);
    }
    double st = stock.MedianSeconds(), sc = stock.MedianCPU();
    if (st > 0 && sc > 0) {
      fmt::print("ours vs stock: throughput {:.2f}x, CPU per GiB {:.2f}x\n", st / ours.MedianSeconds(),
                 ours.MedianCPU() / sc);
    }
    // The stock leecher's time from our seeder against its time from the
    // stock seeder (the "stock libtorrent" row).
    const double seed_t = our_seed.MedianSeconds();
    if (st > 0 && seed_t > 0) {
      fmt::print("seeding to a stock leecher: qorv {:.2f} s ({:.2f} CPU s per GiB), stock seeder {:.2f} s: {:.2f}x its time\n",
                 seed_t, our_seed.MedianCPU() / gib, st, seed_t / st);
    }
  }
  return 0;
}
