/*
 * Tests command-line mode at two levels: the address and startup texts by direct calls, and the
 * rest by running the real binary and checking its log, exit status, replies and files. Tests that
 * need a live service first start the program once and let it exit, because that run writes the
 * default settings which enableRPC then edits. The second start serves on the chosen port, post or
 * call talks to it, and a signal ends it. The log is read after the process has exited, when it is
 * complete.
 */
#include "app/cli_mode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/json.h"
#include "downloader/checksum.h"
#include "manager/lmdb_task_store.h"
#include "manager/test_tasks.h"
#include "support/nginx_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "qorv_paths/QORV_BINARY.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;

// An empty listen address is shown as loopback, and an IPv6 address gets brackets so that its
// colons stay apart from the port's: "::1" becomes "[::1]:6800". The wildcard address is shown as
// it is.
TEST(CLIModeTest, AddressText) {
  struct Case {
    std::string ip;
    std::string want;
  } cases[] = {{"", "127.0.0.1:6800"}, {"::1", "[::1]:6800"}, {"0.0.0.0", "0.0.0.0:6800"}};
  for (const auto& c : cases) EXPECT_EQ(formatCLIRPCAddress(c.ip, 6800), c.want);
}

// The startup text goes to the terminal and to logs, so it may say that a token is set but must
// not contain its value. With the token cleared, the word "Token" has to disappear altogether.
TEST(CLIModeTest, StartupLinesNameTokenButNeverShowIt) {
  config::AppSettings s = config::DefaultSettings();
  s.Aria2RPCToken = "very-secret";
  std::string text = cliStartupInfo(s);
  EXPECT_NE(text.find("[CLI] Aria2 RPC 地址：http://127.0.0.1:6800/jsonrpc\n"), std::string::npos);
  EXPECT_NE(text.find("[CLI] 当前已启用 RPC Token 鉴权。"), std::string::npos);
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  s.Aria2RPCToken.clear();
  EXPECT_EQ(cliStartupInfo(s).find("Token"), std::string::npos);
}

// Runs the real program with its own config and runtime folders.
class CLIProcessTest : public ::testing::Test {
 protected:
  // Only the parent of the settings folder is made here; the program has to create "Qorv" below
  // it. GoogleTest builds a new fixture for each test, so no settings, locks or tasks carry over
  // between tests.
  void SetUp() override {
    config_ = dir_.path() + "/config";
    runtime_ = dir_.path() + "/run";
    ASSERT_TRUE(MakeDirs(config_));
    ASSERT_TRUE(MakeDirs(runtime_, 0700));
    ::chmod(runtime_.c_str(), 0700);
  }

  // Starts the program with its output going to `log` in the test's folder. With `runtime_dir`
  // false, XDG_RUNTIME_DIR is passed as an empty string rather than left out.
  qorv::testing::Subprocess start(const std::string& log, bool runtime_dir = true) {
    // Without XDG_RUNTIME_DIR the runtime folder falls back below TMPDIR,
    // as for a cron job or `env -i`.
    return qorv::testing::Subprocess({QORV_BINARY, "--cli"}, dir_.File(log),
                               {"XDG_CONFIG_HOME=" + config_,
                                "XDG_RUNTIME_DIR=" + (runtime_dir ? runtime_ : std::string()),
                                "TMPDIR=" + dir_.path(),
                                // Process-lifetime objects are not freed at exit by design.
                                "ASAN_OPTIONS=detect_leaks=0"});
  }

  std::string settingsPath() const { return config_ + "/Qorv/qorv_settings.json"; }
  std::string databasePath() const { return config_ + "/Qorv/qorv_tasks.db"; }

  // Needs the settings file of an earlier run, and changes only the keys below while the other
  // defaults stay. Call it before the start that should see the change. A failed assertion here
  // returns from this helper only, not from the test.
  void enableRPC(int port, const std::string& token) {
    auto text = ReadFile(settingsPath());
    ASSERT_TRUE(text);
    Json j = Json::parse(*text);
    j["aria2_rpc_enabled"] = true;
    j["aria2_rpc_port"] = port;
    j["aria2_rpc_token"] = token;
    j["bt_settings"]["tracker_subscriptions_enabled"] = false;  // no public tracker lists from a test
    std::ofstream(settingsPath()) << j.dump(2);
  }

  std::string log(const std::string& name) const { return dir_.Read(name); }

  qorv::testing::TempDir dir_;
  std::string config_;
  std::string runtime_;
};

// Sends one request over a plain socket and gives the whole reply, status line and headers
// included. The result is empty when the connection is refused.
std::string post(int port, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return {};
  }
  // "Connection: close" makes the server end the connection after its reply. The read loop below
  // runs until end of stream and would otherwise hang on a connection kept open.
  std::string req = "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(CLIProcessTest, FirstRunWritesDefaultsPrintsGuideAndFails) {
  auto p = start("first.log");
  // The defaults leave the RPC server off, and without it this mode has nothing to serve, so the
  // run ends with status 1 after writing the file.
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(IsRegularFile(settingsPath()));
  EXPECT_NE(log("first.log").find("[CLI] 当前未开启 Aria2 RPC 兼容服务，CLI 模式不能启动。"), std::string::npos);
  EXPECT_NE(log("first.log").find("[CLI] 2. 手动编辑配置文件：" + settingsPath() + "\n"), std::string::npos)
      << log("first.log");
  // The folder of the settings file (and its tokens) is its owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat((config_ + "/Qorv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A folder the environment names that does not exist is reported as what
// it is, not as another running instance, and nothing is created.
TEST_F(CLIProcessTest, AMissingRuntimeFolderIsReportedAsItself) {
  const std::string missing = dir_.path() + "/no-such-folder";
  // In the first case TMPDIR is usable, so the error shows that a bad XDG_RUNTIME_DIR is not
  // quietly replaced by the fallback. In the second XDG_RUNTIME_DIR is empty, so TMPDIR is the
  // folder in use and the one to be named.
  struct Case {
    std::string xdg, tmpdir, want;
  } cases[] = {
      {missing, dir_.path(), "[CLI] 无法获取单实例锁: 无法打开锁文件: XDG_RUNTIME_DIR " + missing},
      {"", missing, "[CLI] 无法获取单实例锁: 无法打开锁文件: TMPDIR " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    qorv::testing::Subprocess p({QORV_BINARY, "--cli"}, dir_.File("missing.log"),
                                {"XDG_CONFIG_HOME=" + config_, "XDG_RUNTIME_DIR=" + c.xdg, "TMPDIR=" + c.tmpdir,
                                 "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(p.Wait(), 1);
    const std::string out = log("missing.log");
    EXPECT_NE(out.find(c.want + ": No such file or directory"), std::string::npos) << out;
    EXPECT_EQ(out.find("已有 Qorv 实例正在运行"), std::string::npos) << out;
    EXPECT_FALSE(PathExists(missing));
    // The lock comes before the settings, so a run that fails to get it must not leave a default
    // file behind.
    EXPECT_FALSE(PathExists(settingsPath()));
  }
}

// With the server on and no token the service runs, refuses every call,
// and says so once on its error stream, naming the file to edit.
TEST_F(CLIProcessTest, WithoutATokenItServesRefusesAndSaysSo) {
  start("init.log").Wait();
  const int port = qorv::testing::FreePort();
  enableRPC(port, "");
  auto p = start("notoken.log");
  ASSERT_TRUE(qorv::testing::WaitForPort("127.0.0.1", port));
  // The bare "token:" carries an empty token, which equals the empty one in the settings; a plain
  // comparison would let it in. The second is an ordinary wrong guess.
  for (const char* token : {"token:", "token:guess"}) {
    const std::string call =
        std::string(R"({"jsonrpc":"2.0","id":"q","method":"aria2.getVersion","params":[")") + token + "\"]}";
    const std::string reply = post(port, call);
    EXPECT_NE(reply.find("\"error\""), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\"version\""), std::string::npos) << reply;
  }
  // Refusing calls must not end the service.
  EXPECT_TRUE(p.Running());
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = log("notoken.log");
  const std::string line =
      "[CLI] 未设置 aria2_rpc_token，RPC 服务将拒绝所有调用；请在配置文件中设置后重新启动：" + settingsPath() + "\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // The first and last match are at the same place, so the line was printed exactly once.
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_EQ(out.find("[CLI] 当前已启用 RPC Token 鉴权。"), std::string::npos) << out;
}

TEST_F(CLIProcessTest, ServesRPCAndShutsDownCleanlyOnSignal) {
  start("init.log").Wait();
  int port = qorv::testing::FreePort();
  enableRPC(port, "tok-123");
  auto p = start("run.log");
  ASSERT_TRUE(qorv::testing::WaitForPort("127.0.0.1", port));
  std::string reply = post(port, R"({"jsonrpc":"2.0","id":"q","method":"aria2.getVersion","params":["token:tok-123"]})");
  EXPECT_NE(reply.find("\"version\""), std::string::npos) << reply;

  // A second instance is refused by the lock and leaves the first alone.
  auto second = start("second.log");
  // Both processes share the config and runtime folders here;
  // SecondInstanceInAnotherRuntimeFolderTouchesNothing covers different runtime folders.
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(log("second.log").find("[CLI] 已有 Qorv 实例正在运行，CLI 模式不支持多开"), std::string::npos);
  EXPECT_TRUE(p.Running());

  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string out = log("run.log");
  EXPECT_NE(out.find("[CLI] 收到退出信号：terminated，正在关闭服务..."), std::string::npos) << out;
  EXPECT_EQ(out.find("tok-123"), std::string::npos);
  // The missing-token warning names this key, so its absence shows that the warning is not printed
  // when a token is set.
  EXPECT_EQ(out.find("aria2_rpc_token"), std::string::npos) << out;
}

TEST_F(CLIProcessTest, ServesTheExtensionAPIWhenEnabledAndStopsItAtShutdown) {
  start("init.log").Wait();
  const int rpc_port = qorv::testing::FreePort();
  enableRPC(rpc_port, "tok-123");
  const int ext_port = qorv::testing::FreePort();
  {
    // Edits the file enableRPC has just written, so the RPC server stays on beside the extension
    // API.
    Json j = Json::parse(*ReadFile(settingsPath()));
    j["extension_api_enabled"] = true;
    j["extension_api_port"] = ext_port;
    j["extension_api_token"] = "ext-tok-9";
    std::ofstream(settingsPath()) << j.dump(2);
  }
  auto p = start("ext.log");
  ASSERT_TRUE(qorv::testing::WaitForPort("127.0.0.1", ext_port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ext_port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // This API takes its token in the Authorization header, not in the parameters as JSON-RPC does.
  // The connection is closed after the reply so that the read loop ends.
  const std::string req =
      "GET /ext/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ext-tok-9\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"service\":\"qorv-extension-api\""), std::string::npos) << reply;

  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = log("ext.log");
  EXPECT_NE(out.find("[ExtensionAPI] 服务已停止"), std::string::npos) << out;
  EXPECT_EQ(out.find("ext-tok-9"), std::string::npos);
}

// One JSON-RPC call; its parsed reply body (null when there is none).
Json call(int port, const std::string& method, Json params) {
  // The token is not added here: the caller puts "token:..." first in `params`.
  const Json body = {{"jsonrpc", "2.0"}, {"id", "q"}, {"method", method}, {"params", std::move(params)}};
  const std::string reply = post(port, body.dump());
  // The body starts 4 bytes on, after the blank line that ends the headers.
  const size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return Json();
  // Parsing with exceptions off gives a discarded value for bad JSON, which is turned into null
  // below.
  Json j = Json::parse(reply.substr(at + 4), nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// A failure comes back as text starting with "error", so a caller must rule that out before
// comparing: two equal errors would look like an unchanged file.
std::string sha256(const std::string& path) {
  auto digest = downloader::ComputeChecksum(nullptr, path, "sha256");
  return digest ? *digest : "error: " + digest.error().Message();
}

// The two instances see different runtime folders, and so different
// wake-up locks; the data folder's own lock still refuses the second one
// before it opens the settings or the task database.
TEST_F(CLIProcessTest, SecondInstanceInAnotherRuntimeFolderTouchesNothing) {
  start("init.log").Wait();
  const int port = qorv::testing::FreePort();
  enableRPC(port, "tok");
  {
    // Stored tasks: a process that opened the database would rewrite them
    // in its final snapshot.
    auto store = manager::LmdbTaskStore::NewLmdbTaskStore(databasePath());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SaveTaskSnapshots({manager::testing::MakeTask("1700000000000000001",
                                                                        downloader::TaskStatus::kPaused)}));
    // Closed before any child starts, since the program opens the same database.
    ASSERT_TRUE((*store)->Close());
  }
  struct Case {
    bool first_has_runtime_dir;
  };
  // Both orders are tried: the first instance with the runtime folder and the second on the TMPDIR
  // fallback, then the other way round.
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.first_has_runtime_dir);
    auto first = start("first.log", c.first_has_runtime_dir);
    ASSERT_TRUE(qorv::testing::WaitForPort("127.0.0.1", port));
    // Taken once the first instance is listening, so that its own startup is not mistaken for a
    // change made by the second.
    const std::string db_before = sha256(databasePath());
    const std::string settings_before = sha256(settingsPath());
    ASSERT_FALSE(db_before.starts_with("error"));

    auto second = start("second.log", !c.first_has_runtime_dir);
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(log("second.log").find("[CLI] 已有 Qorv 实例正在运行，CLI 模式不支持多开"), std::string::npos)
        << log("second.log");
    EXPECT_EQ(sha256(databasePath()), db_before);
    EXPECT_EQ(sha256(settingsPath()), settings_before);
    EXPECT_TRUE(first.Running());
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
  }
}

// The soft and hard limits on open files of a running process.
std::pair<long long, long long> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  std::smatch m;
  // A line such as "Max open files 256 4096 files" gives {256, 4096}. A limit shown as "unlimited"
  // does not match, and the result is then {-1, -1}.
  static const std::regex re(R"(^Max open files\s+(\d+)\s+(\d+))");
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, re)) return {std::stoll(m[1]), std::stoll(m[2])};
  }
  return {-1, -1};
}

// A hang-up (a closed terminal, a supervisor) stops the service exactly as
// SIGTERM does: the running download is stopped and stored paused with
// its bytes, and the exit status is 0. Each run also starts with the soft
// limit on open files raised to the hard one.
TEST_F(CLIProcessTest, HangupStopsCleanlyLikeTerminate) {
  qorv::testing::TempDir served;
  // The size matters twice: together with the speed limit it keeps the download unfinished at the
  // signal, and the stored byte count is compared with it at the end.
  served.Write("big.bin", std::string(32 << 20, 'h'));
  qorv::testing::NginxServer nginx(served.path());
  ASSERT_TRUE(nginx.ok());
  start("init.log").Wait();
  const int port = qorv::testing::FreePort();
  enableRPC(port, "tok");
  {
    Json j = Json::parse(*ReadFile(settingsPath()));
    j["speed_limit"] = 1 << 20;  // the download is still running at the signal
    // Keeps the downloaded file inside the test's temporary folder.
    j["default_save_path"] = dir_.path();
    j["enable_file_categories"] = false;
    std::ofstream(settingsPath()) << j.dump(2);
  }
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGHUP, "hangup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A low soft limit inherited from the caller.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The soft limit may not exceed the hard one, so a hard limit of 4096 gives 256 here and one
    // of 100 gives 100.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // A hang-up the caller ignores (a test run under nohup) stays ignored
    // by the program: give it the default.
    struct sigaction dfl {}, old_hup {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGHUP, &dfl, &old_hup);
    // The child takes over the limit and the signal setting when it is started, so both are
    // changed only around this call and put back right after it. Otherwise they would leak into
    // the test process and later cases.
    auto p = start(std::string(c.name) + ".log");
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(qorv::testing::WaitForPort("127.0.0.1", port));
    const auto [soft, hard] = openFileLimits(p.pid());
    // The child began with at most 256, so with a higher hard limit this equality holds only if it
    // raised the soft limit itself.
    EXPECT_EQ(soft, static_cast<long long>(saved.rlim_max));
    EXPECT_EQ(soft, hard);

    // The query makes the two runs' URLs differ: the first run's task is still stored, paused,
    // when the second adds its own.
    const std::string url = nginx.URL(std::string("/big.bin?") + c.name);
    const Json added = call(port, "aria2.addUri", Json::array({"token:tok", Json::array({url})}));
    ASSERT_TRUE(added.contains("result") && added["result"].is_string()) << added.dump();
    const std::string gid = added["result"].get<std::string>();
    // Wait until bytes have come in, then stop with the signal.
    long long seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls until the task is active with a non-zero byte count. `seen` then becomes the lower
    // bound for what must be stored after the shutdown.
    while (seen == 0 && std::chrono::steady_clock::now() < deadline) {
      const Json st = call(port, "aria2.tellStatus", Json::array({"token:tok", gid}));
      if (st.contains("result") && st["result"].value("status", "") == "active") {
        seen = std::stoll(st["result"].value("completedLength", "0"));
      }
      if (seen == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(seen, 0) << log(std::string(c.name) + ".log");
    ::kill(p.pid(), c.sig);
    EXPECT_EQ(p.Wait(), 0);
    const std::string out = log(std::string(c.name) + ".log");
    EXPECT_NE(out.find(std::string("[CLI] 收到退出信号：") + c.name + "，正在关闭服务..."), std::string::npos) << out;

    // Opened only after Wait has returned, so it holds what the process left at its exit.
    auto store = manager::LmdbTaskStore::NewLmdbTaskStore(databasePath());
    ASSERT_TRUE(store) << store.error().Message();
    auto tasks = (*store)->LoadAllTasks();
    ASSERT_TRUE(tasks) << tasks.error().Message();
    downloader::TaskPtr stored;
    // The second run also finds the first run's task here, so the right one is picked by its gid.
    for (const auto& t : *tasks) {
      if (t->ID == gid) stored = t;
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Status, downloader::TaskStatus::kPaused);
    // The bytes reported before the signal must not be lost. The upper bound below shows that the
    // download was really interrupted and did not simply finish.
    EXPECT_GE(stored->Downloaded.load(), seen);
    EXPECT_LT(stored->Downloaded.load(), 32 << 20);
    ASSERT_TRUE((*store)->Close());
  }
}

// Started under nohup (the hang-up ignored), the service outlives one.
TEST_F(CLIProcessTest, AnIgnoredHangupStaysIgnored) {
  start("init.log").Wait();
  const int port = qorv::testing::FreePort();
  enableRPC(port, "tok");
  struct sigaction ign {}, old_hup {};
  // An ignored signal stays ignored across exec, which is how nohup works. The test sets this on
  // itself, starts the child, and then restores its own handling.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ign, &old_hup);
  auto p = start("nohup.log");
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ASSERT_TRUE(qorv::testing::WaitForPort("127.0.0.1", port));
  ::kill(p.pid(), SIGHUP);
  // A reply after the signal shows that the service still works, not just that the process has not
  // ended yet.
  const Json version = call(port, "aria2.getVersion", Json::array({"token:tok"}));
  EXPECT_TRUE(version.contains("result")) << version.dump();
  EXPECT_TRUE(p.Running());
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  // The log names SIGTERM as the reason for the exit, so the hang-up was not merely handled late.
  EXPECT_NE(log("nohup.log").find("[CLI] 收到退出信号：terminated"), std::string::npos) << log("nohup.log");
}

TEST_F(CLIProcessTest, BusyPortFailsAfterCompleteShutdown) {
  start("init.log").Wait();
  int port = qorv::testing::FreePort();
  // This socket listens on the port until the child has exited, so the program cannot bind it at
  // any time during its run.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  enableRPC(port, "t");
  auto p = start("busy.log");
  // Wait returning with status 1 shows that the failed bind ends the program instead of leaving it
  // running without its server.
  EXPECT_EQ(p.Wait(), 1);
  ::close(holder);
  EXPECT_NE(log("busy.log").find("[CLI] Aria2 RPC 服务未能成功启动，请检查监听地址或端口占用：127.0.0.1:" +
                                 std::to_string(port)),
            std::string::npos);
}

}  // namespace
}  // namespace qorv::app
