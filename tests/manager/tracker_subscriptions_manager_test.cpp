// The manager's tracker subscription updater: built at construction,
// refreshed once the run context is set, told of every settings save,
// closed at shutdown. The list is served on loopback.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/download_manager.h"
#include "manager/tracker_subscriptions.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using qorv::testing::RawHTTPServer;

// Polls the published subscription trackers until they equal `want`.
bool waitForPublished(DownloadManager& m, const Strings& want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (m.GetSettings().BT.TrackerSubscriptionTrackers != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ManagerTrackerSubscriptionsTest, FetchedWithTheRunContextAndAgainAfterEverySave) {
  std::mutex mu;
  std::string body = "udp://one.example:1/announce\n";
  // Every request is marked with the phase it arrived in: a fetch before
  // the run context or after the shutdown is a fault whenever it happens.
  std::atomic<bool> context_set{false};
  std::atomic<bool> shut_down{false};
  std::atomic<int> early{0};
  std::atomic<int> late{0};
  RawHTTPServer server([&](const std::string&) {
    if (!context_set) ++early;
    if (shut_down) ++late;
    std::lock_guard lock(mu);
    return RawHTTPServer::Reply{RawHTTPServer::Response("200 OK", {}, body)};
  });
  qorv::testing::TempDir dir;
  Json bt = {{"tracker_subscriptions_enabled", true},
             {"tracker_subscription_urls", Json::array({server.URL("/list.txt")})},
             {"global_trackers", Json::array({"udp://one.example:1/announce", "http://own.example/announce"})}};
  dir.Write("qorv_settings.json", Json{{"bt_settings", bt}}.dump());
  DownloadManagerOptions o;
  o.headless = true;
  o.data_dir = dir.path();
  auto m = DownloadManager::Create(std::move(o));

  // Nothing is downloaded before the run context exists.
  context_set = true;
  m->SetContext(Context::Background());
  ASSERT_TRUE(waitForPublished(*m, {"udp://one.example:1/announce"}));
  // The first download takes the subscribed tracker out of the user's list.
  EXPECT_EQ(m->GetSettings().BT.GlobalTrackers, Strings{"http://own.example/announce"});
  EXPECT_TRUE(PathExists(TrackerSubscriptionCachePath(dir.path())));

  {
    std::lock_guard lock(mu);
    body = "udp://two.example:2/announce\n";
  }
  // A save that changes nothing still refetches.
  const config::AppSettings same = m->GetSettings();
  ASSERT_TRUE(m->SaveSettings(&same));
  EXPECT_TRUE(waitForPublished(*m, {"udp://two.example:2/announce"}));

  EXPECT_TRUE(m->Shutdown());
  shut_down = true;
  EXPECT_GE(server.Requests().size(), 2u);
  // Once shut down, nothing is fetched any more: a save is refused and
  // does not refetch, and whatever the manager still ran has ended when
  // it is destroyed.
  EXPECT_FALSE(m->SaveSettings(&same));
  m.reset();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace qorv::manager
