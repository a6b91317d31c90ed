// External sources through the bridge as the page sees them: a source
// queued before the page is ready arrives as "open_bt_source" after
// "bt_external_source_ready", a stale confirmation is refused and logged,
// a page that goes away gets the entry again; a second launch's arguments
// and its working directory; dropped files.

#include "ui/external_source_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "support/temp_dir.h"

namespace qorv::ui {
namespace {

const std::string kEventMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";

// What the page receives, waited for by count.
class PageInbox {
 public:
  BridgeSession::SendFn Sink() {
    return [this](std::string text) {
      std::lock_guard lock(mu_);
      got_.push_back(Json::parse(text));
      cv_.notify_all();
    };
  }
  std::vector<Json> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= n; }));
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> got_;
};

// Log lines with a prefix, waited for by count.
class LogLines {
 public:
  explicit LogLines(std::string prefix) : prefix_(std::move(prefix)) {
    id_ = Logger::Get().Subscribe([this](std::string_view line) {
      if (!line.starts_with(prefix_)) return;
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogLines() { Logger::Get().Unsubscribe(id_); }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n; }));
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::string prefix_;
  int id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Waits (with a generous bound) for what another thread does.
template <class Pred>
bool waitUntil(Pred pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class ExternalSourceEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectExternalSourceEvents(core_, broker_);
    broker_.SetEmitter(OpenBTSourceEmitter(core_));
    window_ = core_.Connect(page_.Sink(), SessionTrust::kAuthenticatedPage);
    core_.SetWindow(window_);
  }
  void TearDown() override { core_.Shutdown(); }
  void pageSends(const std::string& name, const Json& data = nullptr) {
    Json msg = {{"t", "emit"}, {"name", name}};
    if (!data.is_null()) msg["data"] = data;
    core_.Receive(window_, msg.dump());
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  LaunchBroker broker_{clock_};
  BridgeCore core_{BindingTable{}};
  PageInbox page_;
  std::shared_ptr<BridgeSession> window_;
};

TEST_F(ExternalSourceEventsTest, SourceWaitsForTheReadyPageAndAStaleConfirmationIsRefused) {
  ASSERT_TRUE(HandleExternalBTArgs(broker_, {"--autostart", kEventMagnet}, ""));
  ASSERT_TRUE(HandleExternalBTArgs(broker_, {"magnet:?dn=x"}, ""));
  EXPECT_EQ(page_.Count(), 0u);
  pageSends("bt_external_source_ready");
  auto got = page_.WaitFor(1);
  EXPECT_EQ(got[0], (Json{{"t", "ev"},
                          {"name", "open_bt_source"},
                          {"data", {{"kind", "magnet"}, {"value", kEventMagnet}, {"delivery_id", "1"}}}}));

  // The page unmounts and comes back: the same source again, numbered 2;
  // the confirmation of 1 is stale. (Page events run on threads of their
  // own, in any order: each waits for the one before it to take effect.)
  pageSends("bt_external_source_not_ready");
  ASSERT_TRUE(waitUntil([&] { return !broker_.InFlight(); }));
  pageSends("bt_external_source_ready");
  got = page_.WaitFor(2);
  EXPECT_EQ(got[1]["data"]["delivery_id"], "2");
  LogLines refused("[Main] 忽略无效或过期的外部 BT 来源确认");
  pageSends("bt_external_source_consumed", "1");
  pageSends("bt_external_source_consumed", 2);  // not a text: an empty id
  auto lines = refused.WaitFor(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[Main] 忽略无效或过期的外部 BT 来源确认: \"\"",
                                              "[Main] 忽略无效或过期的外部 BT 来源确认: \"1\""}));
  ASSERT_TRUE(broker_.InFlight());
  pageSends("bt_external_source_consumed", "2");
  // The error entry comes next, carrying only its text and its number.
  got = page_.WaitFor(3);
  EXPECT_EQ(got[2]["data"]["delivery_id"], "3");
  EXPECT_FALSE(got[2]["data"].contains("kind"));
  EXPECT_TRUE(got[2]["data"]["error"].get<std::string>().starts_with("无效的 magnet 链接: "));
}

TEST_F(ExternalSourceEventsTest, WithoutAWindowTheEntryWaitsForTheNextPage) {
  // The page said it was ready, then its window went away.
  broker_.SetReady(true);
  core_.Disconnect(window_);
  ASSERT_TRUE(HandleExternalBTArgs(broker_, {kEventMagnet}, ""));
  EXPECT_EQ(broker_.Pending(), 1u);
  EXPECT_FALSE(broker_.InFlight());
  PageInbox second;
  auto page = core_.Connect(second.Sink(), SessionTrust::kAuthenticatedPage);
  core_.SetWindow(page);
  core_.Receive(page, R"({"t":"emit","name":"bt_external_source_ready"})");
  auto got = second.WaitFor(1);
  EXPECT_EQ(got[0]["data"]["value"], kEventMagnet);
  EXPECT_EQ(got[0]["data"]["delivery_id"], "2");
}

TEST(SecondInstance, ArgumentsAndWindowTable) {
  testing::TempDir dir;
  dir.Write("x.torrent", "x");
  struct Case {
    std::vector<std::string> argv;
    bool activates;
    std::string queued_value;  // "" none
    std::string log;
  } cases[] = {
      {{"/usr/bin/qorv"}, true, "", "[Main] 检测到第二实例启动，外部 BT 来源: false"},
      {{"/usr/bin/qorv", kEventMagnet}, true, kEventMagnet, "[Main] 检测到第二实例启动，外部 BT 来源: true"},
      {{"/usr/bin/qorv", "--autostart"}, false, "", "[Main] 检测到自动启动二次拉起，保持当前窗口状态不变"},
      {{"/usr/bin/qorv", "--autostart", "x.torrent"}, true, dir.File("x.torrent"), "[Main] 检测到第二实例启动，外部 BT 来源: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    LaunchBroker broker;
    ActivationController activation;
    int activations = 0;
    activation.SetHandler([&] { ++activations; });
    std::vector<std::string> lines;
    const int sub = Logger::Get().Subscribe([&](std::string_view l) {
      if (l.starts_with("[Main] 检测到")) lines.emplace_back(l);
    });
    // The relative path is the second launch's, resolved against its folder.
    HandleSecondInstance(broker, activation, c.argv, dir.path());
    Logger::Get().Unsubscribe(sub);
    EXPECT_EQ(activations, c.activates ? 1 : 0);
    EXPECT_EQ(lines, std::vector<std::string>{c.log});
    EXPECT_EQ(broker.Pending(), c.queued_value.empty() ? 0u : 1u);
    if (!c.queued_value.empty()) {
      std::vector<ExternalBTLaunch> got;
      broker.SetEmitter([&](const ExternalBTLaunch& e) {
        got.push_back(e);
        return true;
      });
      broker.SetReady(true);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].value, c.queued_value);
    }
  }
}

TEST(SecondInstance, RefusedEntriesAreLogged) {
  LaunchBroker broker(std::make_shared<FakeClock>());
  std::vector<std::string> lines;
  const int sub = Logger::Get().Subscribe([&](std::string_view l) {
    if (l.starts_with("[Main] 外部 BT")) lines.emplace_back(l);
  });
  // A source, its duplicate, an error entry, its duplicate.
  EXPECT_TRUE(HandleExternalBTArgs(broker, {kEventMagnet}, ""));
  EXPECT_TRUE(HandleExternalBTArgs(broker, {kEventMagnet}, ""));
  EXPECT_TRUE(HandleExternalBTArgs(broker, {kEventMagnet, kEventMagnet}, ""));
  EXPECT_TRUE(HandleExternalBTArgs(broker, {kEventMagnet, kEventMagnet}, ""));
  EXPECT_FALSE(HandleExternalBTArgs(broker, {"--debug"}, ""));
  Logger::Get().Unsubscribe(sub);
  EXPECT_EQ(lines, (std::vector<std::string>{"[Main] 外部 BT 来源已去重或待处理队列已满",
                                             "[Main] 外部 BT 错误提示已去重或待处理队列已满"}));
  EXPECT_EQ(broker.Pending(), 2u);
}

TEST(DroppedFiles, EmitsTheClassificationAndNothingForNoFiles) {
  testing::TempDir dir;
  dir.Write("a.torrent", "x");
  BridgeCore core{BindingTable{}};
  PageInbox page;
  auto window = core.Connect(page.Sink(), SessionTrust::kAuthenticatedPage);
  core.SetWindow(window);
  EmitDroppedFiles(core, {});
  EmitDroppedFiles(core, {dir.File("a.torrent"), "rel.torrent"});
  auto got = page.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["name"], "task_source_files_dropped");
  EXPECT_EQ(got[0]["data"], (Json{{"torrent_files", {dir.File("a.torrent")}}, {"unsupported_count", 1}}));
}

}  // namespace
}  // namespace qorv::ui
