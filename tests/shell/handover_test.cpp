// The hand-over inside one process: the message's form, launches racing
// for the first place, a stale socket, and the server's socket going with
// it. The tests with real processes are in handover_process_test.cpp.

#include "shell/handover.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace qorv::shell {
namespace {

// Checks the hand-over's message form and its rules for who becomes the first instance, with
// threads and temporary folders in place of processes. A claim yields either a server, which makes
// the caller the first instance, or an exit code for a launch that was handed over. The
// lower-level call gives no value when nobody listens, which the tests keep apart from a failed
// delivery. Received gathers the launches a server passes on, so it has to outlive that server.
TEST(HandoverMessage, RoundTripsAndRefusesOtherShapes) {
  // Quotes and non-ASCII text are included because the JSON form has to escape or carry them
  // unchanged.
  const LaunchHandover launch{{"/usr/bin/qorv", "magnet:?xt=urn:btih:aa", "with \"quote\" 中文"}, "/home/u", "tok"};
  auto back = DecodeHandover(EncodeHandover(launch));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, launch);
  auto no_token = DecodeHandover(R"({"argv":["q"],"cwd":"/"})");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->activation_token, "");
  // Each JSON object here breaks one rule: argv must be present and an array of strings, cwd must
  // be present and a string, and a token, if given, must be a string.
  for (const char* bad : {"", "not json", "[]", R"({"cwd":"/"})", R"({"argv":"q","cwd":"/"})",
                          R"({"argv":["q",1],"cwd":"/"})", R"({"argv":["q"]})", R"({"argv":["q"],"cwd":7})",
                          R"({"argv":["q"],"cwd":"/","activation_token":1})"}) {
    EXPECT_FALSE(DecodeHandover(bad)) << bad;
  }
}

// Collects what reaches the first instance.
class Received {
 public:
  // The handler keeps a pointer to this object and may run on another thread, hence the mutex.
  HandoverHandler Handler() {
    return [this](LaunchHandover l) {
      std::lock_guard lock(mu_);
      launches_.push_back(std::move(l));
    };
  }
  std::vector<LaunchHandover> All() {
    std::lock_guard lock(mu_);
    return launches_;
  }

 private:
  std::mutex mu_;
  std::vector<LaunchHandover> launches_;
};

TEST(HandoverRace, LaunchesAtOnceFindExactlyOneFirstInstance) {
  testing::TempDir dir;
  HandoverOptions options;
  options.dir = dir.path();
  // Declared before servers, so it is destroyed after them and a late delivery still finds it.
  Received received;
  constexpr int kLaunches = 6;
  std::mutex mu;
  std::vector<std::unique_ptr<HandoverServer>> servers;
  std::vector<int> exit_codes;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      auto claim = HandOverOrListen(LaunchHandover{{"qorv", std::to_string(i)}, "/", ""}, received.Handler(), options);
      ASSERT_TRUE(claim) << claim.error().Message();
      std::lock_guard lock(mu);
      // Moved out to keep the first instance listening after its thread ends; destroyed with
      // claim, it would leave the other launches nobody to reach.
      if (claim->server) servers.push_back(std::move(claim->server));
      if (claim->exit_code) exit_codes.push_back(*claim->exit_code);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(servers.size(), 1u);
  // Of six launches one listens, so five zeros are expected here and five deliveries below.
  EXPECT_EQ(exit_codes, std::vector<int>(kLaunches - 1, 0));
  EXPECT_EQ(servers[0]->Delivered(), kLaunches - 1);
  EXPECT_EQ(received.All().size(), static_cast<size_t>(kLaunches - 1));
}

TEST(HandoverStaleSocket, IsReplacedAndTheServerRemovesOnlyItsOwn) {
  testing::TempDir dir;
  HandoverOptions options;
  options.dir = dir.path();
  const std::string path = dir.File(kHandoverSocketName);
  {
    // A socket file whose listener is gone, as a crash leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Binding creates the file, and closing the descriptor does not remove it, so a path without a
    // listener remains.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  const LaunchHandover launch{{"qorv", "x"}, "/tmp", ""};
  EXPECT_EQ(HandOverToRunningInstance(launch, options), std::nullopt);
  Received received;
  auto claim = HandOverOrListen(launch, received.Handler(), options);
  ASSERT_TRUE(claim && claim->server);
  EXPECT_EQ(HandOverToRunningInstance(launch, options), std::optional<int>(0));
  EXPECT_EQ(received.All(), std::vector<LaunchHandover>{launch});
  // A launch too long to send fails without reaching the handler.
  const LaunchHandover huge{{"qorv", std::string(kMaxHandoverBytes, 'm')}, "/", ""};
  // The argument alone fills the limit and the JSON around it goes over. The answer is 1 and not
  // empty, because an instance is running.
  EXPECT_EQ(HandOverToRunningInstance(huge, options), std::optional<int>(1));
  EXPECT_EQ(claim->server->Delivered(), 1);
  // Destroying the server removes its socket file, so the next attempt finds no instance.
  claim->server.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(HandOverToRunningInstance(launch, options), std::nullopt);
}

TEST(HandoverFolder, MissingFolderOrOverlongPathIsAnError) {
  HandoverOptions options;
  options.dir = "/nonexistent-qorv-folder";
  EXPECT_FALSE(HandOverOrListen({{"q"}, "/", ""}, nullptr, options));
  EXPECT_EQ(HandOverToRunningInstance({{"q"}, "/", ""}, options), std::nullopt);
  testing::TempDir dir;
  // The folder is really created, so only the length can fail: 120 characters already exceed the
  // 108 bytes of a Linux socket path.
  std::string deep = dir.path() + "/" + std::string(120, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  options.dir = deep;
  EXPECT_FALSE(HandOverOrListen({{"q"}, "/", ""}, nullptr, options));
}

}  // namespace
}  // namespace qorv::shell
