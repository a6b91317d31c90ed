// The aria2 JSON-RPC server of a qorv binary under the attacks a hostile
// local user can make, measured from outside: whether the process stays
// up, how long a normal client waits, and how much memory the server holds
// during and after a burst. The binary runs headless (`--cli`) in a
// throw-away configuration folder, so two builds (before and after a
// change) can be compared with the same client.
//
//   rpc_attack_bench QORV_BINARY [--idle N] [--server-fds N] [--skip-memory 1]
//
// --idle sets the idle connections of the flood (2,000 by default);
// --server-fds gives the server that descriptor limit (1,024 is a common
// default), so that a flood near it shows what a full descriptor table
// does to a normal client.
//
// Every wait has a limit; a figure that hit its limit is printed as such.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Start writes this into the server's settings and call sends it as the first parameter, so both
// sides must use the same constant. It is pasted into JSON without escaping, so it must hold no
// quote or backslash.
constexpr const char* kToken = "bench-token-7";

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The address is zero-initialised, so bind asks for port 0 and the kernel picks a free one, which
// getsockname then reads back. The socket is closed before returning so that the server can bind
// the port itself.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A blocking loopback connection with a receive time limit; -1 on failure.
int dial(int port, std::chrono::milliseconds recv_limit = 5000ms) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // SO_RCVTIMEO wants whole seconds and the remainder in microseconds: 1500 ms becomes 1 s and
  // 500,000 us. The limit applies to each recv, not to a whole reply that arrives in pieces.
  timeval tv{static_cast<time_t>(recv_limit.count() / 1000), static_cast<suseconds_t>(recv_limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a SIGPIPE.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one HTTP reply (by Content-Length) or until the stream ends or the
// time limit; gives what arrived.
std::string readReply(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    // The completeness test runs before each recv, so a finished reply is returned at once instead
    // of waiting for a close or the time limit on a connection the server keeps open.
    auto head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = out.find("Content-Length: ");
      // A match after the header's end would be body text, so it is ignored. Without a length in
      // the header the loop reads until the stream ends or recv times out.
      if (cl != std::string::npos && cl < head_end) {
        size_t len = std::stoul(out.substr(cl + 16));
        // The 4 is the blank line's "\r\n\r\n". With head_end at 100 and a length of 50, the reply
        // is complete at 154 bytes.
        if (out.size() >= head_end + 4 + len) return out;
      }
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // End of stream, timeout and error all end here, so callers can't tell them apart: an empty
    // string means that nothing arrived in any of these cases.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string post(const std::string& body) {
  return "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The second argument is raw JSON text placed after the token, without the outer brackets. An
// empty one gives params of just ["token:bench-token-7"], with no trailing comma.
std::string call(const std::string& method, const std::string& params_after_token) {
  std::string params = "[\"token:" + std::string(kToken) + "\"" +
                       (params_after_token.empty() ? "" : "," + params_after_token) + "]";
  return post(R"({"jsonrpc":"2.0","id":"b","method":")" + method + R"(","params":)" + params + "}");
}

// Milliseconds for one getVersion on a new connection; negative when it
// failed or took longer than the limit.
double timedGetVersion(int port, std::chrono::milliseconds limit) {
  // The clock starts before the connect, so time spent getting a connection counts as part of a
  // normal client's wait.
  auto t = Clock::now();
  int fd = dial(port, limit);
  if (fd < 0) return -1;
  // The version text must appear in the reply, so an error reply without it counts as a failure
  // just as silence does.
  bool ok = sendAll(fd, call("aria2.getVersion", "")) && readReply(fd).find("1.36.0") != std::string::npos;
  close(fd);
  return ok ? msSince(t) : -1;
}

// Reads the resident size from Linux's /proc, where the kernel gives it in kB; atol skips the
// padding after the six-character label. Gives -1 when the process is gone or has no such line.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Owns the server process and its temporary folder. Start may be called again once Alive has
// returned false; it picks a new port, so callers must ask port() for each connection rather than
// keep the number.
class Server {
 public:
  Server(std::string binary, rlim_t fd_limit) : binary_(std::move(binary)), fd_limit_(fd_limit) {
    // The benchmark's own pid in the name keeps runs at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("rpc-attack-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "Qorv");
    std::filesystem::create_directories(dir_ / "dl");
  }
  ~Server() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  bool Start() {
    port_ = freePort();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the fork, so the child finds complete settings with the new port.
    std::ofstream(dir_ / "Qorv" / "qorv_settings.json")
        << R"({"aria2_rpc_enabled":true,"aria2_rpc_port":)" << port_ << R"(,"aria2_rpc_token":")" << kToken
        << R"(","aria2_auto_start":false,"default_save_path":")" << (dir_ / "dl").string() << "\"}";
    pid_ = fork();
    if (pid_ == 0) {
      // Set in the child only, so the benchmark keeps its own raised limit for holding
      // connections. With 0 the server inherits that raised limit.
      if (fd_limit_ > 0) {
        rlimit lim{fd_limit_, fd_limit_};
        setrlimit(RLIMIT_NOFILE, &lim);
      }
      // The settings were written to Qorv under this folder, so pointing the configuration and
      // home paths here keeps the run away from the user's own files.
      setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
      setenv("HOME", dir_.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
      std::filesystem::create_directories(dir_ / "run");
      std::string log = (dir_ / "server.log").string();
      FILE* f = fopen(log.c_str(), "w");
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
      execl(binary_.c_str(), binary_.c_str(), "--cli", nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and does not flush stdio
      // buffers copied from the parent; the parent's polling then runs out and Start returns
      // false.
      _exit(127);
    }
    // Ready means that a real RPC call was answered, not merely that the port is open. When
    // connects are refused at once, 200 tries with 50 ms pauses give the server about 10 s.
    for (int i = 0; i < 200; ++i) {
      if (timedGetVersion(port_, 1000ms) >= 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended, which
    // also reaps it. The pid is then cleared so that Stop can't signal an unrelated process that
    // was given the same number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Waiting for the killed process leaves no zombie and makes sure it has stopped writing before
    // the destructor removes the folder.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::string binary_;
  rlim_t fd_limit_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// nested(3) gives "[[[]]]": balanced, valid JSON of twice the depth in bytes.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Sends each deeply nested request on its own connection and checks the process afterwards. The
// first two carry no token; the third carries the right one and puts the nesting inside an option
// value.
void crashes(Server& s) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"id nested 35,000 deep", post(R"({"id":)" + nested(35000) + R"(,"method":"aria2.getVersion"})")},
      {"params nested 65,000 deep", post(R"({"method":"aria2.getVersion","params":)" + nested(65000) + "}")},
      {"nested out, with the token", call("aria2.addUri", R"(["http://127.0.0.1:1/a"],{"out":)" + nested(35000) + "}")},
  };
  for (const auto& c : cases) {
    int fd = dial(s.port());
    sendAll(fd, c.body);
    std::string reply = readReply(fd);
    close(fd);
    // Gives a dying process time to end, so that Alive can see it.
    std::this_thread::sleep_for(200ms);
    bool alive = s.Alive();
    std::printf("  %-30s reply %-24s process %s\n", c.name, reply.empty() ? "(none)" : reply.substr(0, 24).c_str(),
                alive ? "up" : "CRASHED");
    // A restart here lets the next case, and the later sections, meet a running server.
    if (!alive && !s.Start()) std::printf("  could not restart the server\n");
  }
}

void floods(Server& s, int idle_count) {
  std::vector<int> held;
  for (int i = 0; i < idle_count; ++i) {
    int fd = dial(s.port());
    if (fd >= 0) held.push_back(fd);
  }
  for (int i = 0; i < 100; ++i) {
    int fd = dial(s.port());
    if (fd < 0) continue;
    // The header has no closing blank line, so the server is left waiting for the rest of it.
    sendAll(fd, "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    held.push_back(fd);
  }
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    double t = timedGetVersion(s.port(), 5000ms);
    if (t < 0) ++failed; else times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  // The median is the element at size / 2, so with 20 successes it is the 11th smallest. -1 stands
  // for no successful call at all.
  std::printf("  %d idle + 100 slowloris: normal call median %.2f ms, max %.2f ms, %d of 20 failed (5 s limit)\n",
              idle_count, times.empty() ? -1.0 : times[times.size() / 2], times.empty() ? -1.0 : times.back(), failed);
  // Closed only after the timed calls, which must run while the flood is still connected.
  for (int fd : held) close(fd);
}

// Normal getVersion calls while `held` attack connections stay open:
// median and worst wait, and how many failed within the limit.
void normalCallsDuring(Server& s, const char* what, std::vector<int>& held) {
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    double t = timedGetVersion(s.port(), 5000ms);
    if (t < 0) ++failed; else times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  std::printf("  %s: normal call median %.2f ms, max %.2f ms, %d of 20 failed (5 s limit)\n", what,
              times.empty() ? -1.0 : times[times.size() / 2], times.empty() ? -1.0 : times.back(), failed);
  // The caller's connections are closed and its list emptied, so bodyAttacks can fill the same
  // vector again for its second hold.
  for (int fd : held) close(fd);
  held.clear();
}

// Bodies that never finish: 600 connections that each announce 60,000 bytes
// and send one; then four chunked uploads and one 32 MiB length that hold
// back the rest of their bodies (the body budget held as announced would
// refuse every large body).
void bodyAttacks(Server& s) {
  std::vector<int> held;
  for (int i = 0; i < 600; ++i) {
    int fd = dial(s.port());
    if (fd < 0) continue;
    sendAll(fd, "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n[");
    held.push_back(fd);
  }
  normalCallsDuring(s, "600 body slowloris", held);
  for (int i = 0; i < 4; ++i) {
    int fd = dial(s.port());
    if (fd < 0) continue;
    // Chunk sizes are hexadecimal: 2000000 is 33,554,432 bytes, the same 32 MiB as the
    // Content-Length below. Only one byte of it is sent.
    sendAll(fd, "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000000\r\n[");
    held.push_back(fd);
  }
  int fd = dial(s.port());
  if (fd >= 0) {
    sendAll(fd, "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\n[");
    held.push_back(fd);
  }
  // A large call during the hold: a getVersion padded to 1 MiB of spaces.
  std::string padded = R"({"jsonrpc":"2.0","id":"b","method":"aria2.getVersion","params":["token:)" + std::string(kToken) +
                       "\"]}" + std::string(1 << 20, ' ');
  auto t = Clock::now();
  int big = dial(s.port());
  bool big_ok = big >= 0 && sendAll(big, post(padded)) && readReply(big).find("1.36.0") != std::string::npos;
  if (big >= 0) close(big);
  std::printf("  body-budget hold: a 1 MiB call %s in %.0f ms\n", big_ok ? "answered" : "refused", msSince(t));
  normalCallsDuring(s, "body-budget hold", held);
}

void slowCalls(Server& s) {
  // A server that accepts and never answers.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Nothing here calls accept; the kernel completes the handshakes from the backlog. A download
  // request therefore connects and then waits for an answer that doesn't come.
  listen(silent, 1024);
  socklen_t n = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &n);
  const int silent_port = ntohs(a.sin_port);
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    int fd = dial(s.port());
    // The index in the path makes each of the 100 URLs different. The replies are not read; the
    // connections just stay open during the timing.
    sendAll(fd, call("aria2.addUri", "[\"http://127.0.0.1:" + std::to_string(silent_port) + "/f" + std::to_string(i) + "\"]"));
    slow.push_back(fd);
  }
  // Lets the server take up the slow calls before the normal ones are timed.
  std::this_thread::sleep_for(1s);
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < 5; ++i) {
    // The long limit lets a stall behind the slow calls be measured instead of being cut off as a
    // failure at 5 s.
    double t = timedGetVersion(s.port(), 40000ms);
    if (t < 0) ++failed; else times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  std::printf("  100 slow addUri in flight: getVersion median %.2f ms, max %.2f ms, %d of 5 failed (40 s limit)\n",
              times.empty() ? -1.0 : times[times.size() / 2], times.empty() ? -1.0 : times.back(), failed);
  for (int fd : slow) close(fd);
  close(silent);
}

void memory(Server& s) {
  // The body grows by three bytes per empty array to 31 MiB, about 10.8 million arrays, so the
  // parsed form can take far more memory than the text. The last "[]" has no comma, which keeps
  // the JSON valid.
  std::string body = R"({"method":"aria2.addUri","params":[)";
  while (body.size() < (31u << 20)) body += "[],";
  body += "[]]}";
  const std::string request = post(body);
  std::this_thread::sleep_for(500ms);
  long idle = rssKiB(s.pid());
  std::atomic<bool> done = false;
  // Not atomic: only the sampler touches it while running, and the main thread reads it after the
  // join. Sampling every 2 ms can miss a shorter spike.
  long peak = idle;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, rssKiB(s.pid()));
      std::this_thread::sleep_for(2ms);
    }
  });
  auto t = Clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> refused = 0;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      int fd = dial(s.port(), 60000ms);
      sendAll(fd, request);
      // Only a 400 counts as refused; a timeout, a dropped connection or any other status does
      // not.
      if (readReply(fd).starts_with("HTTP/1.1 400")) ++refused;
      close(fd);
    });
  }
  for (auto& c : clients) c.join();
  double took = msSince(t);
  // The sampler keeps running through this second, so the peak also covers growth after the
  // replies, and the last reading shows what the server still holds.
  std::this_thread::sleep_for(1s);
  done = true;
  sampler.join();
  long after = rssKiB(s.pid());
  std::printf("  four parallel 31 MiB bodies of empty arrays: %d of 4 refused in %.0f ms; RSS idle %ld MiB, peak %ld MiB, "
              "1 s after %ld MiB\n",
              refused.load(), took, idle / 1024, peak / 1024, after / 1024);
}

void protocol(Server& s) {
  // An id of 31 MiB.
  {
    int fd = dial(s.port(), 30000ms);
    // A JSON-RPC reply carries the request's id, so a full echo makes the reply about 31 MiB as
    // well. The printed size tells an echo from a short error.
    sendAll(fd, post(R"({"id":")" + std::string(31u << 20, 'i') + R"(","method":"aria2.getVersion","params":["token:)" +
                     kToken + "\"]}"));
    std::string reply = readReply(fd);
    close(fd);
    std::printf("  31 MiB id: reply of %zu bytes (%s)\n", reply.size(), reply.substr(0, 12).c_str());
  }
  // A 66,000-byte header line.
  {
    int fd = dial(s.port());
    sendAll(fd, "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(66000, 'c') + "\r\nContent-Length: 2\r\n\r\n{}");
    std::string reply = readReply(fd);
    close(fd);
    std::printf("  66,000-byte header line: %s\n", reply.empty() ? "connection dropped" : reply.substr(0, 40).c_str());
  }
  // A client that half-closes after its request.
  {
    int fd = dial(s.port());
    sendAll(fd, call("aria2.addUri", "[\"http://127.0.0.1:1/refused\"]"));
    // Ends only the sending side, so the server sees end of stream while the reply can still be
    // read here.
    shutdown(fd, SHUT_WR);
    std::string reply = readReply(fd);
    close(fd);
    std::printf("  half-closed client: %s\n", reply.empty() ? "no reply" : "replied");
  }
  // A Content-Length that exceeds the body.
  {
    auto t = Clock::now();
    int fd = dial(s.port(), 15000ms);
    // The body is 8 of the 1,000 announced bytes, so the server is left waiting for 992 more.
    sendAll(fd, "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"id\":1}");
    std::string reply = readReply(fd);
    double took = msSince(t);
    close(fd);
    // An empty reply can mean a timeout or a close, and only the elapsed time tells them apart:
    // 14,950 ms counts as still open, 3,000 ms as closed. The 100 ms below the 15 s limit is slack
    // for timer inaccuracy.
    std::printf("  body shorter than its Content-Length: %s after %.0f ms\n",
                reply.empty() ? (took >= 14900 ? "still open (15 s limit)" : "closed without reply")
                              : reply.substr(0, 24).c_str(),
                took);
  }
}

}  // namespace

// Exits with 2 for bad usage and 1 when the server does not start, otherwise 0 whatever the
// sections found: the results are printed for reading, not judged.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s QORV_BINARY [--idle N] [--server-fds N] [--skip-memory 1]\n", argv[0]);
    return 2;
  }
  bool skip_memory = false;
  int idle_count = 2000;
  rlim_t server_fds = 0;
  // Flags are read in pairs, which is why --skip-memory needs its 1. A last flag without a value
  // and unknown flags are ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--skip-memory") skip_memory = std::string(argv[i + 1]) == "1";
    if (flag == "--idle") idle_count = std::atoi(argv[i + 1]);
    if (flag == "--server-fds") server_fds = static_cast<rlim_t>(std::atol(argv[i + 1]));
  }
  // An ignored signal stays ignored across exec, so the server also starts with SIGPIPE ignored.
  signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft descriptor limit to the hard one, since the default flood alone holds 2,100
  // connections, more than a common soft limit of 1,024.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // A local object, so each return from here on kills the server and removes its folder.
  Server server(argv[1], server_fds);
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::printf("%s\n", argv[1]);
  std::printf("crashing requests:\n");
  crashes(server);
  std::printf("connection floods:\n");
  floods(server, idle_count);
  std::printf("unfinished bodies:\n");
  bodyAttacks(server);
  std::printf("slow calls:\n");
  slowCalls(server);
  if (!skip_memory) {
    std::printf("memory:\n");
    memory(server);
  }
  std::printf("protocol:\n");
  protocol(server);
  return 0;
}
