// Download comparison: the same file from nginx on loopback, fetched by
// Qorv's segmented engine and by aria2c, axel and curl, into tmpfs and onto
// the real disk. Every fetch runs as a child process so that wall time, CPU
// seconds and peak memory are measured the same way for every program
// (wait4's resource usage); nginx's access log gives the requests each
// fetch made and the bytes they were served, and /proc nginx's CPU time. The programs alternate (one run of each in turn, the order
// reversed every other round), so drift of a shared machine hits them
// alike; the medians are reported, and Qorv's ratios against each peer as
// the median of the ratios of the runs made side by side.
//
//   download_compare [--size-mib N] [--runs N] [--tmpfs DIR] [--disk DIR] [--where tmpfs|disk|both]
//                    [--without-sync 1] [--tools qorv-16,aria2c-16,...]
//   download_compare --fetch URL OUT THREADS SIZE [nosync] [even] [targets=IP,IP]   (one Qorv fetch; used by the driver)
//   download_compare --throttled-second-address RATE [--size-mib N] [--runs N]
//   download_compare ... --baseline-binary PATH   (adds baseline-16: another build's download_compare --fetch)
//
// --without-sync 1 adds Qorv rows whose final fsync is skipped, to show what
// durability costs next to peers that never sync (curl, axel).
//
// qorv-16-even plans sixteen even chunks (smart chunking off) instead of
// one chunk that the others steal from: before the task's speed is known
// (the manager's monitor measures it after two seconds, longer than a
// loopback download of 1 GiB takes) smart chunking steals 2 MiB at a time,
// and every chunk is one request, so the two rows show what the plan costs
// in requests.
//
// qorv-64 shows what four times the connections bring (and cost in memory)
// on the same server.
//
// Every program's stderr goes to a log beside the served file; a failed
// run prints its last lines.
//
// --throttled-second-address RATE compares Qorv alone: the file's host
// resolves to two addresses, the second held to RATE by nginx ("2m"), and
// a fetch over both (hedged requests and worker culling on) should cost at
// most 1.3 times a fetch over the fast address alone: slow connections are
// culled and their ranges taken over, so one bad address costs little.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "downloader/cache_pool.h"
#include "downloader/downloader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

int fetchWithQorv(const std::string& url, const std::string& out, int threads, int64_t size, bool sync,
                  bool even, const std::string& targets) {
  using namespace qorv::downloader;
  InitGlobalCachePool(512);  // the settings' default write cache
  TaskPtr task = NewDownloadTask("bench", url, out);
  task->TotalSize = size;
  task->Config->ThreadCount = threads;
  task->Config->DiskCacheSize = 512 * kMiB;
  if (even) task->Config->SmartChunking = false;
  task->Status = TaskStatus::kDownloading;
  if (!targets.empty()) {
    task->Config->TargetIP = targets;
    task->Config->HedgedRequestEnabled = true;
  }
  DownloaderPtr d = NewDownloader(nullptr);
  d->SetWorkerCullingEnabled(true);
  if (!sync) d->SetFileOps([](DownloadFile&) { return qorv::Ok(); }, nullptr);
  auto st = d->Start(qorv::Context::Background(), task);
  if (!st) {
    std::fprintf(stderr, "qorv fetch failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

struct Sample {
  double seconds = 0;
  double cpu = 0;       // user + system seconds
  double rss_mib = 0;   // peak resident set
  bool ok = false;
};

Sample runChild(const std::vector<std::string>& argv, const std::string& log) {
  Sample s;
  auto begin = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  s.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  s.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Tool {
  std::string name;
  std::function<std::vector<std::string>(const std::string& url, const std::string& out)> argv;
};

void writeRandomFile(const std::string& path, int64_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t x = 88172645463325252ULL;
  for (int64_t done = 0; done < n; done += kMiB) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, n - done)));
  }
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool waitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// With `throttled` set, the server also listens on 127.0.0.2 and 127.0.0.3,
// the second held to that rate.
pid_t startNginx(const std::string& prefix, const std::string& root, int port, const std::string& throttled) {
  std::ofstream conf(prefix + "/nginx.conf");
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << prefix << "/nginx.pid;\n"
       << "error_log " << prefix << "/error.log warn;\nevents { worker_connections 4096; }\n"
       << "http {\n  access_log " << prefix << "/access.log;\n  default_type application/octet-stream;\n"
       << "  sendfile on;\n"
       << "  client_body_temp_path " << prefix << "/c;\n  proxy_temp_path " << prefix << "/p;\n"
       << "  fastcgi_temp_path " << prefix << "/f;\n  uwsgi_temp_path " << prefix << "/u;\n"
       << "  scgi_temp_path " << prefix << "/s;\n  keepalive_requests 100000;\n"
       << "  server { listen 127.0.0.1:" << port << "; root " << root << ";\n";
  if (!throttled.empty()) {
    conf << "    listen 127.0.0.2:" << port << ";\n    listen 127.0.0.3:" << port << ";\n"
         << "    if ($server_addr = 127.0.0.3) { set $limit_rate " << throttled << "; }\n";
  }
  conf << "  }\n}\n";
  conf.close();
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(), nullptr);
    std::_Exit(127);
  }
  return pid;
}

// The last `n` lines of a file.
std::string tailOf(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
    if (lines.size() > n) lines.erase(lines.begin());
  }
  std::string out;
  for (const auto& l : lines) out += "    " + l + "\n";
  return out;
}

// User + system CPU seconds a process has used so far (nginx runs as one
// process: master_process off).
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What nginx has logged so far: the requests, and the body bytes it sent
// for them (the combined format: `... "GET /f HTTP/1.1" 206 BYTES ...`).
struct Served {
  int64_t requests = 0;
  int64_t bytes = 0;
};

Served servedSoFar(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Served out;
  std::string line;
  while (std::getline(in, line)) {
    ++out.requests;
    const size_t open = line.find('"');
    const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) continue;
    long long status = 0, bytes = 0;
    if (std::sscanf(line.c_str() + close + 1, " %lld %lld", &status, &bytes) == 2) out.bytes += bytes;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "--fetch") == 0) {
    bool sync = true;
    bool even = false;
    std::string targets;
    for (int i = 6; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "nosync") sync = false;
      else if (a == "even") even = true;
      else if (a.starts_with("targets=")) targets = a.substr(8);
    }
    return fetchWithQorv(argv[2], argv[3], std::atoi(argv[4]), std::atoll(argv[5]), sync, even, targets);
  }
  int64_t size_mib = 1024;
  int runs = 5;
  std::string tmpfs = "/dev/shm";
  std::string disk = "/var/tmp";
  bool without_sync = false;
  std::string where = "both";
  std::string only_tools;  // comma-separated names; empty for all
  std::string throttled;   // nginx rate of the second address; empty: the usual comparison
  std::string baseline;    // another build of this program, fetched with as baseline-16
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--size-mib") size_mib = std::atoll(argv[i + 1]);
    else if (k == "--runs") runs = std::atoi(argv[i + 1]);
    else if (k == "--tmpfs") tmpfs = argv[i + 1];
    else if (k == "--disk") disk = argv[i + 1];
    else if (k == "--without-sync") without_sync = std::atoi(argv[i + 1]) != 0;
    else if (k == "--where") where = argv[i + 1];
    else if (k == "--tools") only_tools = argv[i + 1];
    else if (k == "--throttled-second-address") throttled = argv[i + 1];
    else if (k == "--baseline-binary") baseline = argv[i + 1];
  }
  const int64_t size = size_mib * kMiB;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  // The served file lives in tmpfs so the server side never waits on a disk.
  std::string work = tmpfs + "/qorv-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(work + "/root");
  std::filesystem::create_directories(work + "/nginx");
  std::fprintf(stderr, "writing %lld MiB test file...\n", static_cast<long long>(size_mib));
  writeRandomFile(work + "/root/file.bin", size);
  const int port = freePort();
  pid_t nginx = startNginx(work + "/nginx", work + "/root", port, throttled);
  if (!waitForPort(port)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url =
      "http://" + std::string(throttled.empty() ? "127.0.0.1" : "127.0.0.2") + ":" + std::to_string(port) + "/file.bin";
  const std::string sz = std::to_string(size);

  std::vector<Tool> tools = {
      {"qorv-16", [&](const std::string& u, const std::string& o) {
         return std::vector<std::string>{self, "--fetch", u, o, "16", sz};
       }},
      {"qorv-16-even", [&](const std::string& u, const std::string& o) {
         return std::vector<std::string>{self, "--fetch", u, o, "16", sz, "even"};
       }},
      {"qorv-64", [&](const std::string& u, const std::string& o) {
         return std::vector<std::string>{self, "--fetch", u, o, "64", sz};
       }},
      {"aria2c-16", [](const std::string& u, const std::string& o) {
         auto p = std::filesystem::path(o);
         return std::vector<std::string>{"aria2c", "-x16", "-s16", "-k1M", "--allow-overwrite=true",
                                         "--auto-file-renaming=false", "--file-allocation=trunc",
                                         "--console-log-level=error", "--summary-interval=0", "-q",
                                         "-d", p.parent_path().string(), "-o", p.filename().string(), u};
       }},
      {"axel-16", [](const std::string& u, const std::string& o) {
         return std::vector<std::string>{"axel", "-n", "16", "-q", "-o", o, u};
       }},
      {"qorv-1", [&](const std::string& u, const std::string& o) {
         return std::vector<std::string>{self, "--fetch", u, o, "1", sz};
       }},
      {"curl-1", [](const std::string& u, const std::string& o) {
         return std::vector<std::string>{"curl", "-s", "-o", o, u};
       }},
  };

  if (without_sync) {
    for (const char* threads : {"16", "1"}) {
      tools.push_back({std::string("qorv-") + threads + "-nosync",
                       [&, threads](const std::string& u, const std::string& o) {
                         return std::vector<std::string>{self, "--fetch", u, o, threads, sz, "nosync"};
                       }});
    }
  }

  if (!baseline.empty()) {
    tools.push_back({"baseline-16", [&](const std::string& u, const std::string& o) {
                       return std::vector<std::string>{baseline, "--fetch", u, o, "16", sz};
                     }});
  }

  if (!throttled.empty()) {
    tools = {
        {"qorv-16-one-address", [&](const std::string& u, const std::string& o) {
           return std::vector<std::string>{self, "--fetch", u, o, "16", sz, "targets=127.0.0.2"};
         }},
        {"qorv-16-two-addresses", [&](const std::string& u, const std::string& o) {
           return std::vector<std::string>{self, "--fetch", u, o, "16", sz, "targets=127.0.0.2,127.0.0.3"};
         }},
    };
  }

  if (!only_tools.empty()) {
    const std::string list = "," + only_tools + ",";
    std::erase_if(tools, [&](const Tool& t) { return list.find("," + t.name + ",") == std::string::npos; });
  }
  const std::string access_log = work + "/nginx/access.log";
  int rc = 0;
  for (const auto& [label, dir] : std::vector<std::pair<std::string, std::string>>{{"tmpfs", tmpfs}, {"disk", disk}}) {
    if (where != "both" && where != label) continue;
    std::string outdir = dir + "/qorv-bench-out-" + std::to_string(::getpid());
    std::filesystem::create_directories(outdir);
    // Per tool, per round: the sample and the requests it made (a failed
    // run leaves ok false).
    struct Run {
      Sample s;
      int64_t requests = 0;
      int64_t served = 0;  // body bytes nginx sent
      double server_cpu = 0;  // nginx's CPU seconds during the run
    };
    std::map<std::string, std::vector<Run>> runs_of;
    for (int i = 0; i < runs; ++i) {
      std::vector<const Tool*> order;
      for (const Tool& tool : tools) order.push_back(&tool);
      if (i % 2 == 1) std::reverse(order.begin(), order.end());
      for (const Tool* tool : order) {
        std::string out = outdir + "/" + tool->name + ".bin";
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".st");  // axel's state file
        ::sync();
        const Served logged = servedSoFar(access_log);
        const double nginx_cpu = cpuSecondsOf(nginx);
        Run run;
        const std::string log = work + "/" + tool->name + ".log";
        run.s = runChild(tool->argv(url, out), log);
        const Served now = servedSoFar(access_log);
        run.requests = now.requests - logged.requests;
        run.served = now.bytes - logged.bytes;
        run.server_cpu = cpuSecondsOf(nginx) - nginx_cpu;
        std::error_code ec;
        if (run.s.ok && std::filesystem::file_size(out, ec) != static_cast<uintmax_t>(size)) run.s.ok = false;
        if (!run.s.ok) std::fprintf(stderr, "%s failed in round %d:\n%s", tool->name.c_str(), i + 1, tailOf(log, 5).c_str());
        std::filesystem::remove(out);
        runs_of[tool->name].push_back(run);
      }
    }
    std::filesystem::remove_all(outdir);

    const double gib = static_cast<double>(size) / static_cast<double>(kGiB);
    struct Figures {
      double mbps = 0, cpu_per_gib = 0, rss = 0, requests_per_gib = 0;
      double served = 0;  // bytes served per byte of the file
      double server_cpu_per_gib = 0;
      int failures = 0;
    };
    auto figuresOf = [&](const Run& r) {
      return Figures{static_cast<double>(size) / kMiB / r.s.seconds, r.s.cpu / gib, r.s.rss_mib,
                     static_cast<double>(r.requests) / gib,
                     static_cast<double>(r.served) / static_cast<double>(size), r.server_cpu / gib, 0};
    };
    std::map<std::string, Figures> results;
    for (const Tool& tool : tools) {
      std::vector<double> mbps, cpu, rss, req, served, server_cpu;
      Figures f;
      for (const Run& r : runs_of[tool.name]) {
        if (!r.s.ok) {
          ++f.failures;
          continue;
        }
        Figures one = figuresOf(r);
        mbps.push_back(one.mbps);
        cpu.push_back(one.cpu_per_gib);
        rss.push_back(one.rss);
        req.push_back(one.requests_per_gib);
        served.push_back(one.served);
        server_cpu.push_back(one.server_cpu_per_gib);
      }
      f.mbps = median(mbps);
      f.cpu_per_gib = median(cpu);
      f.rss = median(rss);
      f.requests_per_gib = median(req);
      f.served = median(served);
      f.server_cpu_per_gib = median(server_cpu);
      results[tool.name] = f;
    }
    // The median over the rounds of the ratio of two tools' runs in that round.
    struct Ratios {
      double mbps = 0, cpu = 0, rss = 0, requests = 0, server_cpu = 0;
    };
    auto pairRatios = [&](const std::string& a, const std::string& b) {
      std::vector<double> mbps, cpu, rss, req, server_cpu;
      const auto& ra = runs_of[a];
      const auto& rb = runs_of[b];
      for (size_t i = 0; i < ra.size() && i < rb.size(); ++i) {
        if (!ra[i].s.ok || !rb[i].s.ok) continue;
        Figures fa = figuresOf(ra[i]), fb = figuresOf(rb[i]);
        mbps.push_back(fa.mbps / fb.mbps);
        cpu.push_back(fa.cpu_per_gib / fb.cpu_per_gib);
        rss.push_back(fa.rss / fb.rss);
        if (fb.requests_per_gib > 0) req.push_back(fa.requests_per_gib / fb.requests_per_gib);
        if (fb.server_cpu_per_gib > 0) server_cpu.push_back(fa.server_cpu_per_gib / fb.server_cpu_per_gib);
      }
      return Ratios{median(mbps), median(cpu), median(rss), median(req), median(server_cpu)};
    };

    const Figures& q16 = results["qorv-16"];
    std::printf("== %s (%lld MiB, %d alternating rounds, medians) ==\n", label.c_str(),
                static_cast<long long>(size_mib), runs);
    std::printf("%-18s %10s %12s %10s %14s %12s %14s\n", "program", "MiB/s", "CPU s/GiB", "peak MiB", "requests/GiB",
                "served/size", "nginx CPU/GiB");
    for (const Tool& tool : tools) {
      const Figures& f = results[tool.name];
      std::printf("%-18s %10.1f %12.2f %10.1f %14.0f %12.3f %14.2f%s\n", tool.name.c_str(), f.mbps, f.cpu_per_gib,
                  f.rss, f.requests_per_gib, f.served, f.server_cpu_per_gib, f.failures ? "  (some runs failed)" : "");
    }
    auto ran = [&](const char* name) { return !runs_of[name].empty(); };
    // Every round's ratio of the pair, then their median.
    auto printRounds = [&](const std::string& a, const std::string& b) {
      const auto& ra = runs_of[a];
      const auto& rb = runs_of[b];
      for (size_t i = 0; i < ra.size() && i < rb.size(); ++i) {
        if (!ra[i].s.ok || !rb[i].s.ok) continue;
        Figures fa = figuresOf(ra[i]), fb = figuresOf(rb[i]);
        std::printf("  round %zu: %s %.0f MiB/s %.2f CPU s/GiB %.0f req/GiB | %s %.0f MiB/s %.2f CPU s/GiB | "
                    "throughput %.2fx  CPU per GiB %.2fx\n",
                    i + 1, a.c_str(), fa.mbps, fa.cpu_per_gib, fa.requests_per_gib, b.c_str(), fb.mbps,
                    fb.cpu_per_gib, fa.mbps / fb.mbps, fa.cpu_per_gib / fb.cpu_per_gib);
      }
    };
    for (const char* qorv : {"qorv-16", "qorv-16-even", "baseline-16"}) {
      for (const char* peer : {"aria2c-16", "axel-16"}) {
        if (!ran(qorv) || !ran(peer)) continue;
        Ratios r = pairRatios(qorv, peer);
        std::printf("%-12s / %-9s per-round ratios: throughput %.2fx  CPU per GiB %.2fx  peak memory %.2fx  "
                    "requests %.2fx  nginx CPU %.2fx\n",
                    qorv, peer, r.mbps, r.cpu, r.rss, r.requests, r.server_cpu);
        if (std::string(peer) == "aria2c-16") printRounds(qorv, peer);
      }
    }
    if (ran("qorv-16") && ran("baseline-16")) {
      Ratios r = pairRatios("qorv-16", "baseline-16");
      std::printf("qorv-16      / baseline-16 per-round ratios: throughput %.2fx  CPU per GiB %.2fx  peak memory %.2fx  "
                  "requests %.2fx  nginx CPU %.2fx\n",
                  r.mbps, r.cpu, r.rss, r.requests, r.server_cpu);
    }
    // Each target is judged when both of its programs ran.
    auto judge = [&](const char* what, bool met) {
      std::printf("  target %s: %s\n", what, met ? "met" : "MISSED");
      if (!met) rc = 2;
    };
    if (ran("qorv-1") && ran("curl-1")) {
      Ratios single = pairRatios("qorv-1", "curl-1");
      std::printf("qorv-1  / curl-1    per-round ratios: throughput %.2fx  CPU per GiB %.2fx  peak memory %.2fx\n",
                  single.mbps, single.cpu, single.rss);
      judge("1 connection throughput >= 0.9x curl", single.mbps >= 0.9);
    }
    if (without_sync && ran("qorv-1-nosync") && ran("curl-1")) {
      Ratios n1 = pairRatios("qorv-1-nosync", "curl-1");
      std::printf("qorv-1-nosync / curl-1 throughput %.2fx (the final fsync skipped, as curl does)\n", n1.mbps);
    }
    if (ran("qorv-16") && ran("aria2c-16")) {
      Ratios vs_aria2 = pairRatios("qorv-16", "aria2c-16");
      judge("16 connections throughput >= 2x aria2c", vs_aria2.mbps >= 2.0);
      judge("16 connections CPU per GiB <= 0.8x aria2c", vs_aria2.cpu <= 0.8);
    }
    if (ran("qorv-16")) judge("16 connections fewer than 100 requests per GiB", q16.requests_per_gib < 100);
    if (ran("qorv-16-even")) {
      judge("16 connections, even chunks, fewer than 100 requests per GiB",
            results["qorv-16-even"].requests_per_gib < 100);
    }
    if (ran("qorv-16-one-address") && ran("qorv-16-two-addresses")) {
      Ratios two = pairRatios("qorv-16-two-addresses", "qorv-16-one-address");
      std::printf("two addresses (the second at %s) / one address: time %.2fx\n", throttled.c_str(), 1 / two.mbps);
      judge("a throttled second address costs at most 1.3x the time", 1 / two.mbps <= 1.3);
    }
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  std::filesystem::remove_all(work);
  return rc;
}
