// The private session end to end: a public task and a "pt" task of one
// engine, each fed by a stock libtorrent seeder on its own loopback
// address. What the seeders see of our handshakes (peer id, the listen
// port of the extended handshake, the extensions offered) and what a
// tracker sees of our announces tell the two sessions apart; one download
// limit holds for both sessions together, whichever of them has demand.

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libtorrent/torrent_status.hpp>

#include "engine_rig.h"
#include "loopback_session.h"
#include "peer_capture.h"
#include "torrent/support/fixture_tracker.h"

namespace qorv::torrent {
namespace {

using testing::LoopbackSession;
using testing::TaskRig;
using testing::TorrentRecipe;
using namespace std::chrono_literals;

constexpr const char* kPtPrefix = "-QV0001-";
constexpr int64_t kPtMiB = 1 << 20;

std::string hexOf(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

LibtorrentEngineConfig twoSessionConfig() {
  LibtorrentEngineConfig cfg = testing::QuietEngineConfig();
  cfg.DisablePEX = false;  // so that the private session visibly drops it
  cfg.Identity.BEP20Prefix = kPtPrefix;
  return cfg;
}

// Each task's own metainfo folder holds its checkpoint.
LibtorrentEngineOptions twoTaskOptions(const TaskRig& rig) {
  LibtorrentEngineOptions o = testing::EngineOptionsFor(rig);
  o.metainfo_dir.clear();
  return o;
}

// One started task of the engine, dropped and its storage closed at scope
// exit (before the engine).
struct AddedTask {
  std::shared_ptr<EngineTorrent> torrent;
  std::unique_ptr<StorageOwner> storage;
  ~AddedTask() { Stop(); }
  void Stop() {
    if (!torrent) return;
    torrent->Drop();
    EXPECT_FALSE(torrent->DropError());
    EXPECT_TRUE(storage->Close());
    torrent.reset();
  }
};

void addTask(LibtorrentEngine& engine, TaskRig& rig, AddedTask& out) {
  EngineAddResult r = engine.AddTask(rig.task(), rig.torrent().metainfo);
  ASSERT_FALSE(r.error) << r.error.Message();
  out.torrent = std::move(r.torrent);
  out.storage = std::move(r.storage);
  ASSERT_TRUE(out.torrent->VerifyDataContext(Context::Background(), nullptr));
}

// Our engine's first announce of the torrent (the seeders announce too,
// with libtorrent's own prefix).
std::optional<qorv::testing::FixtureAnnounce> announceFor(const qorv::testing::FixtureTracker& tracker,
                                                          const std::string& info_hash_hex) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& a : tracker.Announces()) {
      if (hexOf(a.info_hash) == info_hash_hex && a.peer_id.starts_with(kPtPrefix)) return a;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(PrivateSessionTest, PtTaskHasItsOwnPortAndPeerIdAndNoPeerExchange) {
  qorv::testing::FixtureTracker tracker;
  TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.tracker_tiers = {{tracker.URL()}};
  TaskRig pub(recipe);
  recipe.seed = 2;
  recipe.name = "private-content";
  TaskRig pt(recipe);
  pt.task().DiscoveryMode = "pt";

  auto seen_pub = std::make_shared<testing::PeerCapture>();
  auto seen_pt = std::make_shared<testing::PeerCapture>();
  LoopbackSession seed_pub("127.0.0.2");
  LoopbackSession seed_pt("127.0.0.4");
  seed_pub.session().add_extension(seen_pub);
  seed_pt.session().add_extension(seen_pt);
  testing::AddSeed(seed_pub, pub.torrent().info, pub.torrent().save_dir);
  testing::AddSeed(seed_pt, pt.torrent().info, pt.torrent().save_dir);

  auto engine = LibtorrentEngine::New(twoSessionConfig(), twoTaskOptions(pub));
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_TRUE((*engine)->HasSession(SessionKind::kNormal));
  EXPECT_FALSE((*engine)->HasSession(SessionKind::kPrivate)) << "built for the first private task only";
  {
    AddedTask a, b;
    ASSERT_NO_FATAL_FAILURE(addTask(**engine, pub, a));
    EXPECT_FALSE((*engine)->HasSession(SessionKind::kPrivate)) << "a public task needs no private session";
    ASSERT_NO_FATAL_FAILURE(addTask(**engine, pt, b));
    ASSERT_TRUE((*engine)->HasSession(SessionKind::kPrivate));
    testing::HandleOf(*a.torrent).connect_peer(seed_pub.Endpoint());
    testing::HandleOf(*b.torrent).connect_peer(seed_pt.Endpoint());

    // What the seeders see.
    std::optional<testing::SeenPeer> p = seen_pub->WaitFor(testing::kEngineAddress);
    std::optional<testing::SeenPeer> q = seen_pt->WaitFor(testing::kEngineAddress);
    ASSERT_TRUE(p && q) << "no extended handshake from our engine";
    EXPECT_EQ(p->listen_port, (*engine)->ListenPort(SessionKind::kNormal));
    EXPECT_EQ(q->listen_port, (*engine)->ListenPort(SessionKind::kPrivate));
    EXPECT_GT(p->listen_port, 0);
    EXPECT_GT(q->listen_port, 0);
    EXPECT_NE(p->listen_port, q->listen_port);
    EXPECT_NE(p->pid, q->pid);
    EXPECT_TRUE(p->pid.starts_with(kPtPrefix)) << hexOf(p->pid);
    EXPECT_TRUE(q->pid.starts_with(kPtPrefix)) << hexOf(q->pid);
    EXPECT_TRUE(p->extensions.contains("ut_pex"));
    EXPECT_FALSE(q->extensions.contains("ut_pex"));
    EXPECT_TRUE(q->extensions.contains("ut_metadata"));

    // What the tracker sees: the same port and peer id per session.
    auto ann_pub = announceFor(tracker, pub.torrent().info_hash_v1);
    auto ann_pt = announceFor(tracker, pt.torrent().info_hash_v1);
    ASSERT_TRUE(ann_pub && ann_pt) << tracker.Announces().size() << " announces";
    EXPECT_EQ(ann_pub->port, p->listen_port);
    EXPECT_EQ(ann_pt->port, q->listen_port);
    EXPECT_EQ(hexOf(ann_pub->peer_id), hexOf(p->pid));
    EXPECT_EQ(hexOf(ann_pt->peer_id), hexOf(q->pid));

    // The private session closes with its last task; the normal one stays.
    b.Stop();
    EXPECT_FALSE((*engine)->HasSession(SessionKind::kPrivate));
    EXPECT_TRUE((*engine)->HasSession(SessionKind::kNormal));
  }
  EXPECT_TRUE((*engine)->Close());
}

// Bytes per second both torrents received together over `window`, and
// each one's part: the slopes of the byte counts sampled every 100 ms
// (least squares). libtorrent's limiter grants quota in large lumps, so
// the count climbs in steps; the fitted slope does not depend on where the
// window's ends fall between them, as a difference of two counts does.
struct MeasuredRates {
  double total = 0;
  double pub = 0;
  double pt = 0;
};

int64_t receivedBytes(EngineTorrent& t) { return testing::HandleOf(t).status().total_payload_download; }

double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

MeasuredRates measureRates(EngineTorrent& pub, EngineTorrent& pt, std::chrono::seconds window) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<double> at, a, b, sum;
  while (std::chrono::steady_clock::now() - t0 < window) {
    const int64_t x = receivedBytes(pub);
    const int64_t y = receivedBytes(pt);
    at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    a.push_back(static_cast<double>(x));
    b.push_back(static_cast<double>(y));
    sum.push_back(static_cast<double>(x + y));
    std::this_thread::sleep_for(100ms);
  }
  return MeasuredRates{slope(at, sum), slope(at, a), slope(at, b)};
}

TEST(PrivateSessionTest, DownloadLimitHoldsForBothSessionsTogether) {
  constexpr int64_t kLimit = 2 * kPtMiB;
  TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.piece_length = 256 * 1024;
  // Enough that neither finishes before the windows end, even with all of
  // the limit: about 17 s both, then up to 15 s the pt task alone. The
  // windows are long because libtorrent's limiter lets a session catch up
  // on up to three seconds of quota after a stall of the machine.
  recipe.files = {{"pub.bin", 24 * kPtMiB}};
  TaskRig pub(recipe);
  recipe.seed = 2;
  recipe.name = "private-content";
  recipe.files = {{"pt.bin", 56 * kPtMiB}};
  TaskRig pt(recipe);
  pt.task().DiscoveryMode = "pt";

  LoopbackSession seed_pub("127.0.0.2");
  LoopbackSession seed_pt("127.0.0.4");
  testing::AddSeed(seed_pub, pub.torrent().info, pub.torrent().save_dir);
  testing::AddSeed(seed_pt, pt.torrent().info, pt.torrent().save_dir);

  LibtorrentEngineConfig cfg = twoSessionConfig();
  cfg.MaxDownloadSpeed = kLimit;
  auto engine = LibtorrentEngine::New(cfg, twoTaskOptions(pub));
  ASSERT_TRUE(engine) << engine.error().Message();
  AddedTask a, b;
  ASSERT_NO_FATAL_FAILURE(addTask(**engine, pub, a));
  ASSERT_NO_FATAL_FAILURE(addTask(**engine, pt, b));
  testing::HandleOf(*a.torrent).connect_peer(seed_pub.Endpoint());
  testing::HandleOf(*b.torrent).connect_peer(seed_pt.Endpoint());
  // A session's limiter starts with three seconds of quota saved up; the
  // window starts once that is spent.
  auto flowing = [](const lt::torrent_status& s) { return s.total_payload_download >= 5 * kPtMiB; };
  ASSERT_TRUE(testing::WaitForTorrent(*a.torrent, flowing, 60s)) << testing::Describe(*a.torrent);
  ASSERT_TRUE(testing::WaitForTorrent(*b.torrent, flowing, 60s)) << testing::Describe(*b.torrent);

  // Both sessions want more than the limit: it holds for the two together,
  // and each gets a fair part of it.
  MeasuredRates both = measureRates(*a.torrent, *b.torrent, 12s);
  RecordProperty("both_total_bps", std::to_string(static_cast<int64_t>(both.total)));
  std::printf("both sessions: total %.0f B/s (%.1f%% of the limit), public %.0f, pt %.0f\n", both.total,
              100.0 * both.total / kLimit, both.pub, both.pt);
  // Never above the limit; below it only by what a busy machine costs the
  // peers (a fault that left part of the limit unshared shows far lower).
  EXPECT_LT(both.total, 1.10 * kLimit);
  EXPECT_GT(both.total, 0.80 * kLimit);
  EXPECT_GT(both.pub, 0.25 * kLimit);
  EXPECT_GT(both.pt, 0.25 * kLimit);
  EXPECT_FALSE(testing::HandleOf(*b.torrent).status().is_finished);

  // The public task stops moving data: its session keeps its torrent but
  // has no demand, and the pt task's session gets (nearly) all the limit.
  a.torrent->StopDataTransfer();
  ASSERT_TRUE(testing::WaitForTorrent(
      *b.torrent, [](const lt::torrent_status& s) { return s.download_payload_rate >= 0.8 * kLimit; }, 30s))
      << testing::Describe(*b.torrent);
  MeasuredRates alone = measureRates(*a.torrent, *b.torrent, 8s);
  std::printf("pt session alone: total %.0f B/s (%.1f%% of the limit), public %.0f, pt %.0f\n", alone.total,
              100.0 * alone.total / kLimit, alone.pub, alone.pt);
  // Nearly all of it: the shares of a split that did not follow demand
  // would leave the pt session about half.
  EXPECT_LT(alone.total, 1.10 * kLimit);
  EXPECT_GT(alone.total, 0.75 * kLimit);
  EXPECT_LT(alone.pub, 0.05 * kLimit);
  EXPECT_FALSE(testing::HandleOf(*b.torrent).status().is_finished) << "the window outlasted the content";
}

}  // namespace
}  // namespace qorv::torrent
