// The web-seed speed the details view shows follows what a mirror really
// delivers: nginx serves the task at a fixed rate (limit_rate) and, once
// the transfer is under way, the shown speed stays within a fifth of it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_rig.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace qorv::torrent {
namespace {

using testing::EngineRun;
using testing::TaskRig;
using testing::TorrentRecipe;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMirrorFileBytes = 16 << 20;
constexpr int kMirrorPieceBytes = 2 << 20;

TEST(WebSeedSpeedTest, AThrottledMirrorShowsItsRate) {
  // nginx lets each response start with one second's worth at once, so
  // responses are kept long (2 MiB pieces take 16 s each) for that burst
  // to stay small against the rate.
  constexpr double kRate = 128 * 1024;
  qorv::testing::TempDir www;
  qorv::testing::NginxServer nginx(www.path(), qorv::testing::NginxOptions{"127.0.0.24", "128k"});
  ASSERT_TRUE(nginx.ok());
  TorrentRecipe r;
  r.flavor = testing::Flavor::kV1;
  // Two files: a multi-file torrent, served from its folder as the
  // mirror lays it out.
  r.files = {{"big.bin", kMirrorFileBytes}, {"small.bin", 1000}};
  r.piece_length = kMirrorPieceBytes;
  r.web_seeds = {nginx.URL("/")};
  TaskRig rig(r);
  fs::create_directory_symlink(rig.torrent().save_dir + "/content", www.path() + "/content");

  EngineRun run(rig, testing::QuietEngineConfig());
  ASSERT_TRUE(run.ok());
  EngineTorrent& t = run.torrent();
  // Steady state: well past the first response's burst and a whole
  // sampling window into the transfer.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  EngineDetails d = t.Details(0, 0);
  while (d.WebSeedDownloaded < static_cast<int64_t>(8 * kRate) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    d = t.Details(0, 0);
  }
  ASSERT_GE(d.WebSeedDownloaded, static_cast<int64_t>(8 * kRate)) << testing::Describe(t);
  EXPECT_EQ(d.WebSeedCount, 1);

  // Twelve seconds of readings, twice a second, as a details view polls;
  // the median and the mean of what the user sees, and what really came.
  const int64_t from = d.WebSeedDownloaded;
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> speeds;
  for (int i = 0; i < 24; ++i) {
    std::this_thread::sleep_for(500ms);
    speeds.push_back(t.Details(0, 0).WebSeedDownloadSpeed);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double delivered = static_cast<double>(t.Details(0, 0).WebSeedDownloaded - from) / seconds;
  double mean = 0;
  for (double v : speeds) mean += v / static_cast<double>(speeds.size());
  std::ranges::sort(speeds);
  const double median = speeds[speeds.size() / 2];
  RecordProperty("median_speed", static_cast<int>(median));
  RecordProperty("mean_speed", static_cast<int>(mean));
  RecordProperty("delivered_rate", static_cast<int>(delivered));
  EXPECT_NEAR(median, kRate, 0.2 * kRate) << "delivered " << delivered << " B/s; lowest " << speeds.front()
                                          << ", highest " << speeds.back();
  EXPECT_NEAR(mean, kRate, 0.2 * kRate);
  EXPECT_NEAR(delivered, kRate, 0.2 * kRate);
  EXPECT_TRUE(run.Stop());
}

}  // namespace
}  // namespace qorv::torrent
