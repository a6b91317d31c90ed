// The manager built and torn down many times in one process while
// BitTorrent tasks download and seed beside an HTTP download: each stop
// leaves no thread behind. The engine is alone on 127.0.0.3 with a stock
// libtorrent seeder on 127.0.0.2 (throttled, so the download is still
// running at every stop) and an opentracker on 127.0.0.4; nothing leaves
// the machine and every wait has a time limit.
//
// Rounds: a few by default; QORV_LIFECYCLE_ROUNDS raises them (100 for the
// sanitizer runs).

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/logger.h"
#include "cli_bt_rig.h"
#include "config/app_settings.h"
#include "manager/download_manager.h"
#include "network/ip_blacklist.h"
#include "support/nginx_server.h"
#include "support/offline_bt_settings.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"
#include "torrent/support/opentracker_server.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;
using testing::kEngineIP;
using testing::kTrackerIP;
using testing::Seeder;
using testing::TrackerHashes;

constexpr int kDefaultRounds = 4;
constexpr auto kWait = 60s;

int rounds() {
  const char* env = std::getenv("QORV_LIFECYCLE_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : kDefaultRounds;
}

std::string btStatus(manager::DownloadManager& m, const std::string& id) {
  auto t = m.GetBTTask(id);
  return t ? t->Status : "error: " + t.error().Message();
}

class BTLifecycleLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both come from the seeder: the small one completes in the first
    // round and seeds from then on, the large one is still downloading at
    // the last stop.
    torrent::testing::TorrentRecipe recipe;
    recipe.name = "leech";
    recipe.files = {{"l.bin", 32 << 20}};
    recipe.piece_length = 32768;
    recipe.seed = 58;
    leech_ = torrent::testing::MakeTorrent(recipe, content_.path());
    recipe.name = "seed";
    recipe.files = {{"s.bin", 48 << 10}};
    recipe.seed = 59;
    seed_ = torrent::testing::MakeTorrent(recipe, content_.path());
    ASSERT_FALSE(leech_.metainfo.empty());
    ASSERT_FALSE(seed_.metainfo.empty());

    auto hashes = TrackerHashes(leech_);
    for (auto& h : TrackerHashes(seed_)) hashes.push_back(h);
    tracker_ = std::make_unique<qorv::testing::OpentrackerServer>(hashes, kTrackerIP);
    ASSERT_TRUE(tracker_->ok());
    // 32 MiB at 16 KiB/s: longer than a hundred rounds take, even under
    // a sanitizer.
    seeder_.Throttle(16 << 10);
    seeder_.Add(leech_, tracker_->HTTPURL());
    seeder_.Add(seed_, tracker_->HTTPURL());

    config::AppSettings s = config::DefaultSettings();
    s.DefaultSavePath = downloads_.path();
    s.EnableFileCategories = false;
    s.SpeedLimit = 2 << 20;  // keeps the HTTP download running until the stop
    config::BTSettings& bt = s.BT;
    qorv::testing::UseOfflineBTSettings(bt, downloads_.path(), kEngineIP, qorv::testing::FreePort(kEngineIP),
                                        tracker_->HTTPURL());
    bt.SeedAfterDownload = true;
    bt.DefaultSeedRatio = 0;
    bt.DefaultSeedTimeSeconds = 0;
    data_.Write("qorv_settings.json", config::ToJson(s).dump());
    Logger::Get().SetWriter([](std::string_view) {});
  }
  void TearDown() override { Logger::Get().SetWriter(nullptr); }

  std::unique_ptr<manager::DownloadManager> Start() {
    manager::DownloadManagerOptions o;
    o.headless = true;
    o.data_dir = data_.path();
    auto m = manager::DownloadManager::Create(o);
    m->SetContext(Context::Background());
    return m;
  }

  // Creates a started BitTorrent task over `t` saved in the downloads folder.
  std::string createBT(manager::DownloadManager& m, const torrent::testing::GeneratedTorrent& t) {
    auto preview = m.InspectBTTorrentBytes(t.metainfo);
    EXPECT_TRUE(preview) << preview.error().Message();
    if (!preview) return "";
    auto task = m.CreateBTTask({.PreviewToken = preview->Token, .SaveRoot = downloads_.path(), .Start = true});
    EXPECT_TRUE(task) << task.error().Message();
    return task ? task->ID : "";
  }

  qorv::testing::TempDir data_;
  qorv::testing::TempDir downloads_;
  qorv::testing::TempDir content_;
  torrent::testing::GeneratedTorrent leech_;
  torrent::testing::GeneratedTorrent seed_;
  std::unique_ptr<qorv::testing::OpentrackerServer> tracker_;
  Seeder seeder_;
};

TEST_F(BTLifecycleLoopTest, StartStopWhileTasksDownloadAndSeedLeavesNoThread) {
  qorv::testing::TempDir served;
  served.Write("big.bin", std::string(8 << 20, 'x'));
  qorv::testing::NginxServer nginx(served.path());
  ASSERT_TRUE(nginx.ok());
  // The blacklist sweep is process-wide and starts on first use: before
  // the baseline. (The deadline timer's thread ends on its own.)
  (void)network::GetBlacklist();

  std::string leech_id, seed_id, last_http_id;
  size_t baseline = 0;
  const int n = rounds();
  for (int round = 0; round <= n; ++round) {
    SCOPED_TRACE(round);
    auto m = Start();
    // The last round's HTTP task (paused by the stop) goes with its file,
    // so that many rounds do not fill the disk.
    if (!last_http_id.empty()) {
      EXPECT_TRUE(m->DeleteTask(last_http_id, true));
    }
    if (round == 0) {
      leech_id = createBT(*m, leech_);
      seed_id = createBT(*m, seed_);
      ASSERT_FALSE(leech_id.empty());
      ASSERT_FALSE(seed_id.empty());
    } else {
      // A task the stop paused is started again; one resumed by the
      // start-up (seeding) refuses nothing that matters here.
      for (const std::string& id : {leech_id, seed_id}) {
        const std::string st = btStatus(*m, id);
        if (st == "paused" || st == "failed") (void)m->StartBTTask(id);
      }
    }
    EXPECT_TRUE(qorv::testing::WaitFor([&] { return btStatus(*m, seed_id) == "seeding"; }, kWait)) << btStatus(*m, seed_id);
    EXPECT_TRUE(qorv::testing::WaitFor(
        [&] {
          auto t = m->GetBTTask(leech_id);
          return t && t->Status == "downloading" && t->SelectedCompleted > 0;
        },
        kWait))
        << btStatus(*m, leech_id);
    // Started last, so that it is still running at the stop.
    auto http = m->CreateTask(nginx.URL("/big.bin?round=" + std::to_string(round)), downloads_.path(), nullptr);
    ASSERT_TRUE(http) << http.error().Message();
    const std::string http_id = (*http)->ID;
    ASSERT_TRUE(m->StartTask(http_id));
    EXPECT_TRUE(qorv::testing::WaitFor(
        [&] {
          auto t = m->GetTask(http_id);
          return t && t->Status == downloader::TaskStatus::kDownloading && t->Downloaded.load() > 0;
        },
        kWait));
    ASSERT_FALSE(HasFailure());
    last_http_id = http_id;
    ASSERT_TRUE(m->Shutdown());
    m.reset();
    if (round == 0) {
      ASSERT_TRUE(qorv::testing::WaitFor([&] { return qorv::testing::SettledThreadCount(&baseline); }, 10s));
    } else {
      EXPECT_TRUE(qorv::testing::WaitFor([&] { return qorv::testing::ThreadCount() <= baseline; }, 10s))
          << qorv::testing::ThreadCount() << " threads, " << baseline << " before";
    }
  }
}

}  // namespace
}  // namespace qorv::app
