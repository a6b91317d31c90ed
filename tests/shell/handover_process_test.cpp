// The hand-over between real processes: a first instance (the test peer,
// which listens as the GUI start-up does and passes launches through the
// launch broker) and second launches of the program itself, started from
// folders of their own. Also raw connections that misbehave: another user
// (through the peer's injected peer-credential reader, since CI runs as
// root), an over-long message and one that never ends.

#include "shell/handover.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::shell {
namespace {

const std::string kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `argv` in `cwd` with `env` added and gives its exit code; its
// output goes to `log`.
int runIn(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
          const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HandoverProcessTest : public ::testing::Test {
 protected:
  // Starts the first instance and waits until it listens.
  void startFirst(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{QORV_HANDOVER_PEER};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer_ = testing::Subprocess(argv, peer_log_, {runtime_env_});
    ASSERT_TRUE(waitForLog("listening " + runtime_.File(kHandoverSocketName))) << peerLog();
  }
  // A second launch of the program from `cwd`.
  int launch(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{QORV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runIn(argv, cwd, {runtime_env_, "XDG_ACTIVATION_TOKEN=token-1"}, launch_log_);
  }
  bool waitForLog(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (peerLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string peerLog() const { return readAll(peer_log_); }
  // A raw connection to the first instance.
  int connectRaw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = runtime_.File(kHandoverSocketName);
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
  }
  // The first instance's answer on a raw connection, or "" when it closed
  // without one.
  static std::string answerOn(int fd) {
    unsigned char header[4];
    if (::recv(fd, header, 4, MSG_WAITALL) != 4) return "";
    const size_t n = size_t{header[0]} << 24 | size_t{header[1]} << 16 | size_t{header[2]} << 8 | header[3];
    std::string body(n, '\0');
    if (::recv(fd, body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return "";
    return body;
  }
  static void sendHeader(int fd, uint32_t n) {
    const unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    ASSERT_EQ(::send(fd, header, 4, MSG_NOSIGNAL), 4);
  }

  testing::TempDir runtime_;  // 0700, as a runtime folder must be
  testing::TempDir work_;
  std::string runtime_env_ = "XDG_RUNTIME_DIR=" + runtime_.path();
  std::string peer_log_ = work_.File("peer.log");
  std::string launch_log_ = work_.File("launch.log");
  testing::Subprocess peer_;
};

TEST_F(HandoverProcessTest, SecondLaunchesHandTheirSourceAndFolderOverAndExitZero) {
  startFirst();
  testing::TempDir elsewhere;
  elsewhere.Write("from-second.torrent", "d4:infod4:name1:aee");

  ASSERT_EQ(launch({kMagnet}, elsewhere.path()), 0) << readAll(launch_log_);
  ASSERT_TRUE(waitForLog("open_bt_source")) << peerLog();
  const Json want_launch = {{"argv", {QORV_BINARY, kMagnet}}, {"cwd", elsewhere.path()}, {"activation_token", "token-1"}};
  EXPECT_NE(peerLog().find("launch " + want_launch.dump()), std::string::npos) << peerLog();
  EXPECT_NE(peerLog().find("open_bt_source " + Json{{"kind", "magnet"}, {"value", kMagnet}, {"delivery_id", "1"}}.dump()),
            std::string::npos)
      << peerLog();
  EXPECT_NE(peerLog().find("activate"), std::string::npos);

  // A relative path is the second launch's, not the first instance's.
  ASSERT_EQ(launch({"from-second.torrent"}, elsewhere.path()), 0) << readAll(launch_log_);
  const Json want_source = {{"kind", "torrent"}, {"value", elsewhere.File("from-second.torrent")}, {"delivery_id", "2"}};
  EXPECT_TRUE(waitForLog("open_bt_source " + want_source.dump())) << peerLog();
}

TEST_F(HandoverProcessTest, ConnectionFromAnotherUserIsIgnoredUnread) {
  startFirst({"--fake-peer-uid", std::to_string(::geteuid() + 1000)});
  // Closed without an answer: the launch says so and fails.
  EXPECT_EQ(launch({kMagnet}, work_.path()), 1);
  EXPECT_TRUE(waitForLog("忽略其他用户 (uid " + std::to_string(::geteuid() + 1000) + ") 的启动连接")) << peerLog();
  EXPECT_EQ(peerLog().find("launch "), std::string::npos) << peerLog();
  // Closed before or after it wrote: either way it is told.
  const std::string said = readAll(launch_log_);
  EXPECT_TRUE(said.find("正在运行的实例没有确认启动参数") != std::string::npos ||
              said.find("无法把启动参数交给正在运行的实例") != std::string::npos)
      << said;
}

TEST_F(HandoverProcessTest, OverlongAndUnfinishedMessagesDoNotBlockTheNextLaunch) {
  startFirst({"--read-timeout-ms", "600000"});
  int overlong = connectRaw();
  sendHeader(overlong, static_cast<uint32_t>(kMaxHandoverBytes + 1));
  EXPECT_EQ(answerOn(overlong), R"({"ok":false,"error":"启动消息过长"})");
  ::close(overlong);

  int stalled = connectRaw();
  sendHeader(stalled, 100);
  ASSERT_EQ(::send(stalled, "{\"argv\":", 8, MSG_NOSIGNAL), 8);

  ASSERT_EQ(launch({kMagnet}, work_.path()), 0) << readAll(launch_log_);
  EXPECT_TRUE(waitForLog("open_bt_source")) << peerLog();
  // The stalled connection is still open and unanswered.
  char byte;
  EXPECT_EQ(::recv(stalled, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(stalled);
}

TEST_F(HandoverProcessTest, UnfinishedMessageIsRefusedAfterTheReadTimeout) {
  startFirst({"--read-timeout-ms", "300"});
  int stalled = connectRaw();
  sendHeader(stalled, 100);
  EXPECT_EQ(answerOn(stalled), R"({"ok":false,"error":"启动消息读取超时"})");
  ::close(stalled);
  // Neither a header alone nor nothing at all is a launch.
  int silent = connectRaw();
  EXPECT_EQ(answerOn(silent), R"({"ok":false,"error":"启动消息读取超时"})");
  ::close(silent);
  EXPECT_EQ(launch({kMagnet}, work_.path()), 0) << readAll(launch_log_);
}

}  // namespace
}  // namespace qorv::shell
