#include "manager/tracker_subscriptions.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "config/settings_manager.h"
#include "support/temp_dir.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr char kListA[] = "https://lists.example.org/a.txt";
constexpr char kListB[] = "https://lists.example.org/b.txt";

// Lists answered from a table; a source may be held until released, and
// every fetch and publish is recorded.
class FakeLists {
 public:
  void Answer(const std::string& source, Result<Strings> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(source, std::move(answer));
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  Result<Strings> Fetch(const ContextPtr& ctx, const std::string& source) {
    auto wake_on_cancel = ctx->OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    fetches_.push_back(source);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || ctx->Done(); });
    if (ctx->Done()) return Fail(ErrCanceled);
    auto it = answers_.find(source);
    return it == answers_.end() ? Fail(Error::New("订阅返回 HTTP 404")) : it->second;
  }
  Status Publish(const Strings& trackers) {
    std::lock_guard lock(mu_);
    published_.push_back(trackers);
    cv_.notify_all();
    return Ok();
  }
  bool WaitForFetches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return fetches_.size() >= n; });
  }
  bool WaitForPublished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return published_.size() >= n; });
  }
  Strings Fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }
  std::vector<Strings> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Result<Strings>> answers_;
  bool hold_ = false;
  Strings fetches_;
  std::vector<Strings> published_;
};

config::BTSettings settingsWith(bool enabled, Strings sources) {
  config::BTSettings bt = config::DefaultBTSettings();
  bt.TrackerSubscriptionsEnabled = enabled;
  bt.TrackerSubscriptionURLs = std::move(sources);
  return bt;
}

class TrackerUpdaterTest : public ::testing::Test {
 protected:
  std::unique_ptr<TrackerSubscriptionUpdater> make(const config::BTSettings& bt) {
    return std::make_unique<TrackerSubscriptionUpdater>(
        cachePath(), [this](const ContextPtr& ctx, const std::string& s) { return lists_.Fetch(ctx, s); },
        [this](const Strings& t) { return lists_.Publish(t); }, bt, clock_);
  }
  // The run loop has finished its work and sleeps towards the next refresh.
  void waitIdle() { ASSERT_TRUE(clock_->WaitForSleepers(1)); }
  std::string cachePath() const { return TrackerSubscriptionCachePath(dir_.path()); }

  qorv::testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  FakeLists lists_;
};

TEST_F(TrackerUpdaterTest, RefreshCachesMergesAndKeepsListsThatFail) {
  lists_.Answer(kListA, Strings{"udp://a.example:1", "udp://shared.example:1"});
  lists_.Answer(kListB, Strings{"udp://shared.example:1", "http://b.example/announce", "ftp://dropped.example/"});
  auto updater = make(settingsWith(true, {kListA, kListB, kListA}));
  updater->Start();
  waitIdle();
  const Strings merged{"udp://a.example:1", "udp://shared.example:1", "http://b.example/announce"};
  EXPECT_EQ(updater->Cached(), merged);
  EXPECT_EQ(lists_.Fetches().size(), 3u) << "one download per configured source, duplicates included";
  ASSERT_FALSE(lists_.Published().empty());
  EXPECT_EQ(lists_.Published().back(), merged);

  // A day later list A answers 404 and list B nothing usable: both keep
  // what they had.
  lists_.Answer(kListA, Fail(Error::New("订阅返回 HTTP 404")));
  lists_.Answer(kListB, Strings{"ftp://only.example/"});
  clock_->Advance(24h);
  ASSERT_TRUE(lists_.WaitForFetches(6));
  waitIdle();
  EXPECT_EQ(updater->Cached(), merged);
  updater->Close();

  // The cache file brings the lists back in a new updater, without a fetch.
  auto reloaded = make(settingsWith(true, {kListB}));
  EXPECT_EQ(reloaded->Cached(), (Strings{"udp://shared.example:1", "http://b.example/announce"}));
  EXPECT_EQ(lists_.Fetches().size(), 6u);
}

TEST_F(TrackerUpdaterTest, QuickSavesMergeIntoOneWake) {
  lists_.Answer(kListA, Strings{"udp://a.example:1"});
  auto updater = make(settingsWith(true, {kListA}));
  lists_.Hold(true);
  updater->Start();
  ASSERT_TRUE(lists_.WaitForFetches(1));
  updater->Configure(settingsWith(true, {kListA}));
  updater->Configure(settingsWith(true, {kListA}));
  lists_.Hold(false);
  waitIdle();
  // The first refresh publishes, the single wake republishes and refreshes
  // again, which publishes once more.
  EXPECT_EQ(lists_.Fetches().size(), 2u);
  EXPECT_EQ(lists_.Published().size(), 3u);
}

TEST_F(TrackerUpdaterTest, DisabledFetchesNothingButRepublishesOnSave) {
  lists_.Answer(kListA, Strings{"udp://a.example:1"});
  {
    auto first = make(settingsWith(true, {kListA}));
    first->Start();
    waitIdle();
  }
  auto updater = make(settingsWith(false, {kListA}));
  updater->Start();
  waitIdle();
  EXPECT_EQ(lists_.Fetches().size(), 1u) << "only the enabled updater fetched";
  size_t published = lists_.Published().size();
  updater->Configure(settingsWith(false, {kListA}));
  ASSERT_TRUE(lists_.WaitForPublished(published + 1));
  waitIdle();
  ASSERT_EQ(lists_.Published().size(), published + 1);
  EXPECT_EQ(lists_.Published().back(), Strings{"udp://a.example:1"});
  EXPECT_TRUE(updater->Current().empty());
  EXPECT_EQ(lists_.Fetches().size(), 1u);
}

TEST_F(TrackerUpdaterTest, UnusableCacheIsIgnored) {
  std::vector<std::string> lines;
  int sub = Logger::Get().Subscribe([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(MakeDirs(DirName(cachePath())));
  ASSERT_TRUE(WriteFileAtomic(cachePath(), R"({"version":2,"sources":{"x":{"trackers":["udp://a.example:1"]}}})"));
  auto updater = make(settingsWith(true, {"x"}));
  Logger::Get().Unsubscribe(sub);
  EXPECT_TRUE(updater->Cached().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[BT Tracker] 订阅缓存不可用，将重新获取: 不支持的 Tracker 订阅缓存版本: 2");
}

TEST_F(TrackerUpdaterTest, CloseCancelsARefreshInProgress) {
  auto updater = make(settingsWith(true, {kListA, kListB}));
  lists_.Hold(true);
  updater->Start();
  ASSERT_TRUE(lists_.WaitForFetches(2));
  updater->Close();  // returns only once both downloads have ended
  updater->Close();
  updater->Start();
  updater->Configure(settingsWith(true, {kListA}));
  EXPECT_EQ(lists_.Fetches().size(), 2u);
}

// Publishing into an in-memory settings store.
class SubscriptionPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_unique<config::AppSettings>(settings_->Get());
    s->BT.GlobalTrackers = {"udp://mine.example:1", "udp://shared.example:1"};
    s->BT.TrackerSubscriptionURLs = {kListA};
    s->BT.TrackerSubscriptionsMigrated = false;
    ASSERT_TRUE(settings_->Update(std::move(s)));
  }
  config::BTSettings bt() const { return settings_->Get().BT; }

  std::unique_ptr<config::SettingsManager> settings_ = config::SettingsManager::NewSettingsManagerWithPath("");
  std::shared_mutex bt_config_mu_;
};

TEST_F(SubscriptionPublishTest, FirstSubscriptionTrackersLeaveTheGlobalListOnce) {
  // Nothing downloaded yet: the user's list is left alone.
  ASSERT_TRUE(PublishSubscriptionTrackers(settings_.get(), bt_config_mu_, nullptr, {}));
  EXPECT_FALSE(bt().TrackerSubscriptionsMigrated);
  EXPECT_EQ(bt().GlobalTrackers.size(), 2u);

  ASSERT_TRUE(PublishSubscriptionTrackers(settings_.get(), bt_config_mu_, nullptr,
                                          {"udp://shared.example:1", " udp://sub.example:1"}));
  EXPECT_TRUE(bt().TrackerSubscriptionsMigrated);
  EXPECT_EQ(bt().GlobalTrackers, Strings{"udp://mine.example:1"});
  EXPECT_EQ(bt().TrackerSubscriptionTrackers, (Strings{"udp://shared.example:1", "udp://sub.example:1"}));

  // The user adds a subscribed tracker back by hand: it stays.
  auto s = std::make_unique<config::AppSettings>(settings_->Get());
  s->BT.GlobalTrackers.push_back("udp://sub.example:1");
  ASSERT_TRUE(settings_->Update(std::move(s)));
  ASSERT_TRUE(PublishSubscriptionTrackers(settings_.get(), bt_config_mu_, nullptr, {"udp://sub.example:1"}));
  EXPECT_EQ(bt().GlobalTrackers, (Strings{"udp://mine.example:1", "udp://sub.example:1"}));
  EXPECT_EQ(bt().TrackerSubscriptionTrackers, Strings{"udp://sub.example:1"});
  EXPECT_TRUE(PublishSubscriptionTrackers(nullptr, bt_config_mu_, nullptr, {}));
}

}  // namespace
}  // namespace qorv::manager
