/*
 * Checks how version texts become comparable numbers, and that an UpdateChecker asks its endpoint
 * at most once, keeps the outcome, failures included, and sets needs_notify only on the first
 * answer that finds an update. Some tests send real HTTP to a local server or a dead port; others
 * use a scripted fetcher whose request can be held to test concurrent calls. Printed captures the
 * checker's output, so both the result and the printed line are compared.
 */
#include "ui/update_check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "support/raw_http_server.h"

namespace qorv::ui {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseVersion, CombinesFourPartsWithCheckedArithmetic) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The parts weigh 10^9, 10^6, 10^3 and 1: "1.0.4" is 1000000000 + 4 * 1000 = 1000004000, and
  // "1.2000" is 10^9 + 2000 * 10^6 = 3000000000. A part that is no integer counts 0 and the others
  // keep their places. 9999999999 fits 64 bits, but times 10^9 it doesn't, so the result stops at
  // the limit.
  const Case cases[] = {
      {"1.0.4", 1000004000},
      {"1.0.10", 1000010000},
      {"1.1", 1001000000},
      {"2.0.0.1", 2000000001},
      {"v1.0.5", 5000},  // the first part is no number
      {"", 0},
      {"1.0.4.5.6", 1000004005},   // parts after the fourth are ignored
      {"1.2000", 3000000000},      // a part of 1000 or more carries
      {"-1.0.0", -1000000000},
      {"+2", 2000000000},
      {"1.a.3", 1000003000},
      {"1..3", 1000003000},
      {"1.0.4 ", 1000000000},      // "4 " is no integer
      {"99999999999999999999", 0},  // a part beyond 64 bits counts 0
      {"9999999999.0.0.0", kMax},   // ten digits: the combination saturates
      {"-9999999999.0.0.0", kMin},
      {"9223372036854775807", kMax},
      {"1.0.9223372036854775807", kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.want) << "\"" << c.text << "\"";
}

// Answers from a script and counts the requests; a gate can hold the
// first one until the test opens it.
class ScriptedFetcher final : public UpdateFetcher {
 public:
  explicit ScriptedFetcher(std::expected<std::string, FetchFailure> answer) : answer_(std::move(answer)) {}
  std::expected<std::string, FetchFailure> Fetch(const std::string& url) override {
    std::unique_lock lock(mu_);
    // The call is counted and announced before the gate, so WaitForCall returns while the request
    // is still held. The wait gives up the lock, which lets Calls and Open in.
    ++calls_;
    urls_.push_back(url);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return answer_;
  }
  // Call this before the request starts; a Fetch already past the gate is not held.
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitForCall() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ > 0; });
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const std::expected<std::string, FetchFailure> answer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Open from the start, so tests that never call Hold don't block.
  bool open_ = true;
  int calls_ = 0;
  std::vector<std::string> urls_;
};

// Counts the requests that reach the real fetcher.
class CountingFetcher final : public UpdateFetcher {
 public:
  std::expected<std::string, FetchFailure> Fetch(const std::string& url) override {
    // Counted here because a dead address has no server side that could count the requests.
    ++calls;
    return inner_->Fetch(url);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<UpdateFetcher> inner_ = NewHTTPUpdateFetcher();
};

struct Printed {
  std::mutex mu;
  std::vector<std::string> lines;
  // The printer keeps a pointer to this object, so a Printed must outlive its checker; the tests
  // declare it first. The lock is there because checks may run on several threads.
  UpdateChecker::Printer Printer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The answer when no remote version is known: the local version is still filled in, the remote one
// is empty.
const CheckUpdateResult kNoUpdate{false, "1.0.4", "", false};

TEST(UpdateChecker, LoopbackEndpointAnswersANewerVersionOnceWithNotify) {
  qorv::testing::RawHTTPServer server([](const std::string&) {
    return qorv::testing::RawHTTPServer::Reply{qorv::testing::RawHTTPServer::Response("200 OK", {}, "1.0.5\n")};
  });
  Printed printed;
  UpdateChecker checker(server.URL("/Ondrel/Qorv.ver"), NewHTTPUpdateFetcher(), printed.Printer());

  EXPECT_EQ(checker.Check(), (CheckUpdateResult{true, "1.0.4", "1.0.5", true}));
  // The second answer comes from the kept result, with only needs_notify changed; the request and
  // the printed line are not repeated either.
  EXPECT_EQ(checker.Check(), (CheckUpdateResult{true, "1.0.4", "1.0.5", false}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("GET /Ondrel/Qorv.ver HTTP/1.1"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("User-Agent: Qorv/1.0\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(printed.Lines(), std::vector<std::string>{"版本检查: 本地 1000004000(1.0.4) vs 远程 1000005000(1.0.5)\n"});
}

TEST(UpdateChecker, BodiesAreComparedWhateverTheStatus) {
  struct Case {
    const char* what;
    std::string status, body;
    CheckUpdateResult first;
    std::string printed;
  };
  // The 404 page is parsed like a version: split at the dots it is "<html>Not Found 1", "2" and
  // "3</html>", which count 0, 2 and 0, so 2 * 10^6 = 2000000, below the local 1000004000.
  const Case cases[] = {
      {"own version", "200 OK", "1.0.4", {false, "1.0.4", "1.0.4", false},
       "版本检查: 本地 1000004000(1.0.4) vs 远程 1000004000(1.0.4)\n"},
      {"an error page with dots", "404 Not Found", "<html>Not Found 1.2.3</html>\n",
       {false, "1.0.4", "<html>Not Found 1.2.3</html>", false},
       "版本检查: 本地 1000004000(1.0.4) vs 远程 2000000(<html>Not Found 1.2.3</html>)\n"},
      {"empty body", "200 OK", " \r\n", kNoUpdate, "版本检测失败: 返回内容为空\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qorv::testing::RawHTTPServer server([&](const std::string&) {
      return qorv::testing::RawHTTPServer::Reply{qorv::testing::RawHTTPServer::Response(c.status, {}, c.body)};
    });
    Printed printed;
    UpdateChecker checker(server.URL("/v"), NewHTTPUpdateFetcher(), printed.Printer());
    EXPECT_EQ(checker.Check(), c.first);
    // Later answers equal the first one without the notify flag, whatever it was.
    CheckUpdateResult later = c.first;
    later.needs_notify = false;
    EXPECT_EQ(checker.Check(), later);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(printed.Lines(), std::vector<std::string>{c.printed});
  }
}

TEST(UpdateChecker, ABodyOverTheBoundIsAReadFailure) {
  // The body is two bytes over the bound. Cut short instead of refused, it would begin as version
  // 9 and look like an update.
  qorv::testing::RawHTTPServer server([](const std::string&) {
    return qorv::testing::RawHTTPServer::Reply{
        qorv::testing::RawHTTPServer::Response("200 OK", {}, "9." + std::string(kMaxUpdateBodyBytes, '9'))};
  });
  Printed printed;
  UpdateChecker checker(server.URL("/v"), NewHTTPUpdateFetcher(), printed.Printer());
  EXPECT_EQ(checker.Check(), kNoUpdate);
  const auto lines = printed.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("版本检测失败: 读取内容错误 ")) << lines[0];
}

TEST(UpdateChecker, AnUnreachableEndpointGivesNoUpdateAndIsNotAskedAgain) {
  // Port 1 on loopback: nothing listens, the connection is refused.
  auto fetcher = std::make_shared<CountingFetcher>();
  Printed printed;
  UpdateChecker checker("http://127.0.0.1:1/Ondrel/Qorv.ver", fetcher, printed.Printer());
  EXPECT_EQ(checker.Check(), kNoUpdate);
  EXPECT_EQ(checker.Check(), kNoUpdate);
  // A failed request uses up the one attempt as well.
  EXPECT_EQ(fetcher->calls.load(), 1);
  const auto lines = printed.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("版本检测失败: ")) << lines[0];
  // A refused connection must not be reported with the wording for a failed read of the body.
  EXPECT_EQ(lines[0].find("读取内容错误"), std::string::npos) << lines[0];
}

TEST(UpdateChecker, AnAddressThatMakesNoRequestIsReportedAsSuch) {
  auto fetcher = std::make_shared<CountingFetcher>();
  Printed printed;
  // The bracket of the IPv6 address is never closed, so no request can be made from this URL,
  // which has a message of its own.
  UpdateChecker checker("http://[::1", fetcher, printed.Printer());
  EXPECT_EQ(checker.Check(), kNoUpdate);
  const auto lines = printed.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("版本检测失败: 创建请求错误 ")) << lines[0];
}

TEST(UpdateChecker, WithoutAnEndpointNothingIsRequested) {
  // The fetcher would offer a newer version, so asking it by mistake would change the result as
  // well as the count.
  auto fetcher = std::make_shared<ScriptedFetcher>(std::string("9.9.9"));
  Printed printed;
  UpdateChecker checker("", fetcher, printed.Printer());
  EXPECT_EQ(checker.Check(), kNoUpdate);
  EXPECT_EQ(checker.Check(), kNoUpdate);
  EXPECT_EQ(fetcher->Calls(), 0);
  EXPECT_TRUE(printed.Lines().empty());
}

TEST(UpdateChecker, ConcurrentFirstCallsMakeOneRequestAndDoNotWaitForIt) {
  auto fetcher = std::make_shared<ScriptedFetcher>(std::string("1.0.5\n"));
  // The gate is closed before the first thread starts, or its request could finish before the
  // other calls are made.
  fetcher->Hold();
  Printed printed;
  UpdateChecker checker("https://updates.invalid/Ondrel/Qorv.ver", fetcher, printed.Printer());

  CheckUpdateResult first;
  std::thread first_call([&] { first = checker.Check(); });
  fetcher->WaitForCall();
  // The request is held: every other call answers at once without one.
  std::vector<CheckUpdateResult> others(16);
  std::vector<std::thread> threads;
  // Each thread writes its own element, and the vector keeps its size, so the references stay
  // valid.
  for (auto& r : others) threads.emplace_back([&r, &checker] { r = checker.Check(); });
  for (auto& t : threads) t.join();
  // These early answers don't use up the notification: the first call still gets needs_notify true
  // below.
  for (const auto& r : others) EXPECT_EQ(r, kNoUpdate);
  EXPECT_EQ(fetcher->Calls(), 1);

  fetcher->Open();
  first_call.join();
  EXPECT_EQ(first, (CheckUpdateResult{true, "1.0.4", "1.0.5", true}));
  EXPECT_EQ(checker.Check(), (CheckUpdateResult{true, "1.0.4", "1.0.5", false}));
  EXPECT_EQ(fetcher->Calls(), 1);
}

TEST(UpdateChecker, JsonKeepsTheKeyOrder) {
  // Compared as text because the order matters: sorted by name, needs_notify would come before
  // remote_version.
  EXPECT_EQ(ToJson(CheckUpdateResult{true, "1.0.4", "1.0.5", false}).dump(),
            R"({"has_update":true,"local_version":"1.0.4","remote_version":"1.0.5","needs_notify":false})");
}

}  // namespace
}  // namespace qorv::ui
