#include "torrent/engine/libtorrent_inspector_client.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <gtest/gtest.h>

#include "loopback_session.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/within.h"
#include "torrent/core/error.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/metainfo_decode.h"
#include "torrent/engine/metadata_service.h"
#include "torrent/peers/ip_blocklist.h"
#include "torrent/support/fixture_tracker.h"
#include "torrent/support/opentracker_server.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::torrent {
namespace {

using qorv::testing::Within;

using namespace std::chrono_literals;
using testing::Flavor;
using Strings = std::vector<std::string>;

std::string CodeOf(const Error& e) { return ErrorCodeOf(e); }

std::string Escaped(const std::string& s) { return QueryEscape(s); }

// A seeder of one generated torrent on its own loopback address.
struct Seeded {
  qorv::testing::TempDir dir;
  testing::GeneratedTorrent t;
  std::unique_ptr<testing::LoopbackSession> seeder;
  lt::torrent_handle handle;

  Seeded(Flavor flavor, const std::string& address, testing::TorrentRecipe recipe = {}) {
    recipe.flavor = flavor;
    t = testing::MakeTorrent(recipe, dir.path());
    seeder = std::make_unique<testing::LoopbackSession>(address, lt::disk_io_constructor_type{}, [](lt::settings_pack& p) {
      p.set_int(lt::settings_pack::alert_mask, p.get_int(lt::settings_pack::alert_mask) | lt::alert_category::tracker);
    });
    handle = testing::AddSeed(*seeder, t.info, dir.path());
  }
  std::string PeerAddress() {
    auto ep = seeder->Endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // The magnet of the torrent's hashes with the given parameters.
  std::string Magnet(const std::string& extra) const {
    std::string m = "magnet:?";
    if (!t.info_hash_v1.empty()) m += "xt=urn:btih:" + t.info_hash_v1;
    if (!t.info_hash_v2.empty()) m += std::string(t.info_hash_v1.empty() ? "" : "&") + "xt=urn:btmh:1220" + t.info_hash_v2;
    return m + extra;
  }
  // What opentracker's whitelist needs: the 20-byte hashes it is announced by.
  Strings AnnounceHashes() const {
    Strings out;
    if (!t.info_hash_v1.empty()) out.push_back(t.info_hash_v1);
    if (!t.info_hash_v2.empty()) out.push_back(t.info_hash_v2.substr(0, 40));
    return out;
  }
};

// Announces the seeder to the tracker at `url` and waits for its reply. On a
// busy machine the seeder's first announce can go unanswered, and libtorrent
// would then wait out its back-off, longer than a test waits: each round
// forces another announce. A failure says what the seeder heard.
::testing::AssertionResult AnnounceTo(Seeded& s, const std::string& url) {
  s.seeder->Endpoint();  // announces go out from the listen socket
  s.handle.add_tracker(lt::announce_entry(url));
  std::string heard;
  for (int round = 0; round < 6; ++round) {
    s.handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
    const bool replied = s.seeder->WaitFor(
        [&](const lt::alert& a) {
          if (lt::alert_cast<lt::tracker_reply_alert>(&a)) return true;
          if (lt::alert_cast<lt::tracker_error_alert>(&a) || lt::alert_cast<lt::tracker_warning_alert>(&a) ||
              lt::alert_cast<lt::tracker_announce_alert>(&a)) {
            heard += a.message() + "\n";
          }
          return false;
        },
        std::chrono::seconds(10));
    if (replied) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no reply from " << url << " in a minute; the seeder heard:\n" << heard;
}

LibtorrentInspectorConfig IsolatedConfig(const std::string& listen_ip) {
  LibtorrentInspectorConfig c;
  c.ListenIP = listen_ip;
  c.NoDHT = true;
  c.DisablePEX = true;
  c.DisableUTP = true;
  return c;
}

std::shared_ptr<LibtorrentInspectorClient> NewClient(LibtorrentInspectorConfig cfg) {
  auto c = LibtorrentInspectorClient::New(std::move(cfg));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// The fetched metainfo holds the info and piece layers of the original and
// exactly the magnet's trackers.
void ExpectSameTorrent(const std::string& fetched, const testing::GeneratedTorrent& t, const TrackerTiers& tiers) {
  auto got = ParseTorrentBytesFrom(fetched, "magnet", "", {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Meta.InfoHashV1, t.info_hash_v1);
  EXPECT_EQ(got->Meta.InfoHashV2, t.info_hash_v2);
  auto mine = DecodeMetainfo(fetched);
  auto orig = DecodeMetainfo(t.metainfo);
  ASSERT_TRUE(mine && orig);
  EXPECT_EQ(mine->info_raw, orig->info_raw);
  EXPECT_EQ(mine->piece_layers, orig->piece_layers) << "every v2 layer, complete";
  EXPECT_EQ(mine->announce, "");
  EXPECT_EQ(mine->announce_list, tiers);
}

TEST(InspectorClientTest, FetchesV1V2AndHybridFromDirectPeers) {
  int n = 0;
  for (Flavor flavor : {Flavor::kV1, Flavor::kV2, Flavor::kHybrid}) {
    SCOPED_TRACE(static_cast<int>(flavor));
    testing::TorrentRecipe recipe;
    recipe.files = {{"a.bin", 100000}, {"sub/b.bin", 50000}, {"c.bin", 5000}};
    Seeded s(flavor, "127.0.0." + std::to_string(31 + n), recipe);
    auto client = NewClient(IsolatedConfig("127.0.0." + std::to_string(41 + n)));
    ++n;
    ASSERT_TRUE(client);
    // A dead tracker in two tiers, a blank one and a placeholder-free link.
    const std::string dead = "http://127.0.0.1:1/announce";
    auto bytes = client->FetchMetainfo(Within(20s), s.Magnet("&x.pe=" + s.PeerAddress() + "&tr=" + Escaped(dead) +
                                                             "&tr=" + Escaped("udp://127.0.0.1:1")));
    ASSERT_TRUE(bytes) << bytes.error().Message();
    ExpectSameTorrent(*bytes, s.t, {{dead}, {"udp://127.0.0.1:1"}});
    EXPECT_EQ(client->ActiveTorrentCount(), 1);
    EXPECT_EQ(client->TorrentCount(), 1);
    // A second fetch of the same hash on this client.
    auto again = client->FetchMetainfo(Within(5s), s.Magnet("&x.pe=" + s.PeerAddress()));
    ASSERT_FALSE(again);
    EXPECT_EQ(CodeOf(again.error()), kErrDuplicateInfoHash);
    EXPECT_TRUE(client->ResponsiveGlobalTrackers().empty());
    EXPECT_TRUE(client->Close());
    EXPECT_EQ(client->ActiveTorrentCount(), 0);
    EXPECT_EQ(client->TorrentCount(), 0);
  }
}

TEST(InspectorClientTest, FindsPeersThroughRotatingGlobalTrackerBatches) {
  for (Flavor flavor : {Flavor::kV1, Flavor::kV2, Flavor::kHybrid}) {
    SCOPED_TRACE(static_cast<int>(flavor));
    const std::string seed_ip = flavor == Flavor::kV1 ? "127.0.0.51" : flavor == Flavor::kV2 ? "127.0.0.52" : "127.0.0.53";
    Seeded s(flavor, seed_ip);
    qorv::testing::OpentrackerServer ot(s.AnnounceHashes());
    ASSERT_TRUE(ot.ok());
    // Wait until opentracker knows the seeder.
    ASSERT_TRUE(AnnounceTo(s, ot.HTTPURL()));

    auto cfg = IsolatedConfig("127.0.0.6" + std::to_string(static_cast<int>(flavor)));
    cfg.Public = true;
    // Two dead trackers first, one batch at a time, every 200 ms; the
    // magnet's own tracker is never a candidate.
    const std::string own = "udp://127.0.0.1:2";
    cfg.GlobalTrackers = {"udp://127.0.0.1:3", own, "http://127.0.0.1:4/announce", ot.HTTPURL(), ot.UDPURL()};
    cfg.TrackerLimit = 1;
    cfg.TrackerBatchInterval = 200ms;
    cfg.ShuffleTrackers = [](Strings&) {};
    auto client = NewClient(cfg);
    ASSERT_TRUE(client);
    auto start = std::chrono::steady_clock::now();
    auto bytes = client->FetchMetainfo(Within(20s), s.Magnet("&tr=" + Escaped(own)));
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "the third batch starts after two rotations";
    ExpectSameTorrent(*bytes, s.t, {{own}});
    auto evidence = client->ResponsiveGlobalTrackers();
    ASSERT_FALSE(evidence.empty());
    EXPECT_EQ(evidence[0], ot.HTTPURL());
    for (const auto& url : evidence) EXPECT_TRUE(url == ot.HTTPURL() || url == ot.UDPURL()) << url;
    EXPECT_TRUE(client->Close());
  }
}

// A tracker lists everyone who announced, the inspector included, and a
// seeder on the same address: libtorrent keeps one peer per address, so an
// inspector that dials its own entry first must still reach the seeder.
// Both orders, a few rounds each, for every flavour.
TEST(InspectorClientTest, ATrackerReplyNamingTheInspectorItselfStillReachesTheSeeder) {
  int n = 0;
  for (Flavor flavor : {Flavor::kV1, Flavor::kV2, Flavor::kHybrid}) {
    SCOPED_TRACE(static_cast<int>(flavor));
    const std::string ip = "127.0.0." + std::to_string(111 + n++);
    Seeded s(flavor, ip);
    const int seed_port = s.seeder->Endpoint().port();
    for (bool self_first : {true, false}) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(self_first ? "inspector first" : "seeder first");
        qorv::testing::FixtureTracker tracker;
        tracker.OnHTTP([&](const qorv::testing::FixtureAnnounce& a) {
          std::string self = qorv::testing::CompactPeer(ip, a.port);
          std::string seed = qorv::testing::CompactPeer(ip, seed_port);
          qorv::testing::FixtureHTTPReply reply;
          reply.body = qorv::testing::Bencode(
              qorv::testing::BDict{{"interval", 1800}, {"peers", self_first ? self + seed : seed + self}});
          return reply;
        });
        auto client = NewClient(IsolatedConfig(ip));
        ASSERT_TRUE(client);
        auto bytes = client->FetchMetainfo(Within(20s), s.Magnet("&tr=" + Escaped(tracker.URL())));
        ASSERT_TRUE(bytes) << bytes.error().Message();
        ExpectSameTorrent(*bytes, s.t, {{tracker.URL()}});
        EXPECT_TRUE(client->Close());
      }
    }
  }
}

// A magnet naming only the v1 hash of a hybrid torrent: the connection that
// brings the info dictionary was made under the v1 hash, over which
// libtorrent never asks for v2 piece layers. The preview still comes, with
// every layer, whether the seeder is a direct peer or known to a tracker.
TEST(InspectorClientTest, AV1OnlyMagnetOfAHybridTorrentGetsItsPieceLayers) {
  testing::TorrentRecipe recipe;
  recipe.files = {{"a.bin", 100000}, {"sub/b.bin", 50000}, {"c.bin", 5000}};
  Seeded s(Flavor::kHybrid, "127.0.0.131", recipe);
  const int seed_port = s.seeder->Endpoint().port();
  qorv::testing::FixtureTracker tracker;
  tracker.OnHTTP([&](const qorv::testing::FixtureAnnounce&) {
    qorv::testing::FixtureHTTPReply reply;
    reply.body = qorv::testing::Bencode(
        qorv::testing::BDict{{"interval", 1800}, {"peers", qorv::testing::CompactPeer("127.0.0.131", seed_port)}});
    return reply;
  });
  const std::string btih = "magnet:?xt=urn:btih:" + s.t.info_hash_v1;
  struct Case {
    std::string name;
    std::string extra;
    TrackerTiers tiers;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"direct peer", "&x.pe=" + s.PeerAddress(), {}},
                                         {"tracker", "&tr=" + Escaped(tracker.URL()), {{tracker.URL()}}}}) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(IsolatedConfig("127.0.0." + std::to_string(132 + n++)));
    ASSERT_TRUE(client);
    auto bytes = client->FetchMetainfo(Within(30s), btih + c.extra);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    ExpectSameTorrent(*bytes, s.t, c.tiers);
    EXPECT_TRUE(client->Close());
  }
}

// An "x.pe" peer named by host name (libtorrent drops those) is resolved
// by our DNS client, through /etc/hosts here.
TEST(InspectorClientTest, AHostNameDirectPeerIsResolved) {
  Seeded s(Flavor::kV1, "127.0.0.1");
  auto client = NewClient(IsolatedConfig("127.0.0.141"));
  ASSERT_TRUE(client);
  const std::string peer = "localhost:" + std::to_string(s.seeder->Endpoint().port());
  auto bytes = client->FetchMetainfo(Within(30s), s.Magnet("&x.pe=" + peer));
  ASSERT_TRUE(bytes) << bytes.error().Message();
  ExpectSameTorrent(*bytes, s.t, {});
  EXPECT_TRUE(client->Close());
}

// A magnet whose only source is an "xs" URL: the .torrent comes from a
// local nginx through our HTTP client, with no peer or tracker at all. A
// source serving another torrent is not taken for this one.
TEST(InspectorClientTest, AMagnetWithOnlyAnExactSourceCompletesFromIt) {
  qorv::testing::TempDir www;
  qorv::testing::NginxServer nginx(www.path(), qorv::testing::NginxOptions{"127.0.0.71"});
  for (Flavor flavor : {Flavor::kV1, Flavor::kV2, Flavor::kHybrid}) {
    SCOPED_TRACE(static_cast<int>(flavor));
    qorv::testing::TempDir content;
    testing::TorrentRecipe recipe;
    recipe.flavor = flavor;
    recipe.files = {{"a.bin", 100000}, {"sub/b.bin", 50000}};
    auto t = testing::MakeTorrent(recipe, content.path());
    const std::string name = "t" + std::to_string(static_cast<int>(flavor)) + ".torrent";
    std::ofstream(www.path() + "/" + name, std::ios::binary) << t.metainfo;
    std::string magnet = "magnet:?";
    if (!t.info_hash_v1.empty()) magnet += "xt=urn:btih:" + t.info_hash_v1 + "&";
    if (!t.info_hash_v2.empty()) magnet += "xt=urn:btmh:1220" + t.info_hash_v2 + "&";
    magnet += "xs=" + Escaped(nginx.URL("/" + name));
    auto client = NewClient(IsolatedConfig("127.0.0.72"));
    ASSERT_TRUE(client);
    auto bytes = client->FetchMetainfo(Within(20s), magnet);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    ExpectSameTorrent(*bytes, t, {});
    EXPECT_TRUE(client->Close());
  }

  // The source serves a different torrent (an "as" to a missing file first).
  qorv::testing::TempDir content;
  testing::TorrentRecipe recipe;
  recipe.flavor = Flavor::kV1;
  recipe.seed = 9;
  auto mine = testing::MakeTorrent(recipe, content.path());
  const std::string magnet = "magnet:?xt=urn:btih:" + mine.info_hash_v1 + "&as=" + Escaped(nginx.URL("/none.torrent")) +
                             "&xs=" + Escaped(nginx.URL("/t0.torrent"));
  auto client = NewClient(IsolatedConfig("127.0.0.73"));
  ASSERT_TRUE(client);
  auto refused = client->FetchMetainfo(Within(3s), magnet);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(client->Close());
}

TEST(InspectorClientTest, Failures) {
  auto client = NewClient(IsolatedConfig("127.0.0.71"));
  ASSERT_TRUE(client);
  const std::string nobody = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&x.pe=127.0.0.72:9";
  // The swarm never answers: the context's own errors come back.
  auto timed_out = client->FetchMetainfo(Within(200ms), nobody);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(CodeOf(timed_out.error()), "");
  auto cancelled_ctx = Context::WithCancel(Context::Background());
  cancelled_ctx->Cancel();
  auto cancelled = client->FetchMetainfo(cancelled_ctx, "magnet:?xt=urn:btih:1123456789abcdef0123456789abcdef01234567");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));
  auto bad = client->FetchMetainfo(Within(1s), "magnet:?xt=urn:btih:nothex");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), kErrInvalidMagnet);
  EXPECT_EQ(CodedErrorOf(bad.error())->operation, "fetch_metainfo");

  // Close racing a fetch ends it with the client-closed outcome, wherever
  // the fetch is.
  std::thread closer([&] { (void)client->Close(); });
  auto during = client->FetchMetainfo(Within(10s), "magnet:?xt=urn:btih:2123456789abcdef0123456789abcdef01234567&x.pe=127.0.0.72:9");
  closer.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(CodeOf(during.error()), kErrMetadataServiceClosed);
  auto after = client->FetchMetainfo(Within(1s), "magnet:?xt=urn:btih:nothex");
  ASSERT_FALSE(after);
  EXPECT_EQ(CodeOf(after.error()), kErrMetadataServiceClosed) << "checked before the magnet is parsed";
}

TEST(InspectorClientTest, ALayoutBeyondTheLimitsIsRefused) {
  testing::TorrentRecipe recipe;
  recipe.files = {{"a.bin", 20000}, {"b.bin", 20000}, {"c.bin", 20000}};
  Seeded s(Flavor::kV1, "127.0.0.81", recipe);
  auto cfg = IsolatedConfig("127.0.0.82");
  cfg.Limits.MaxFiles = 2;
  auto client = NewClient(cfg);
  ASSERT_TRUE(client);
  auto r = client->FetchMetainfo(Within(20s), s.Magnet("&x.pe=" + s.PeerAddress()));
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), kErrMetadataLimit);
}

// Through the metadata service with the real factory: the preview, and the
// time-out code for an isolated inspection nobody answers.
TEST(InspectorClientTest, MetadataServiceOverTheRealClient) {
  Seeded s(Flavor::kHybrid, "127.0.0.91");
  MetadataServiceOptions o;
  o.InspectionTTL = 20s;
  o.Factory = [] { return NewLibtorrentInspectorClient(IsolatedConfig("127.0.0.92")); };
  MetadataService svc(nullptr, o);
  auto p = svc.InspectMagnet(Within(30s), s.Magnet("&x.pe=" + s.PeerAddress()));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Meta.InfoHashV1, s.t.info_hash_v1);
  EXPECT_EQ(p->Meta.InfoHashV2, s.t.info_hash_v2);
  auto src = svc.ResolvePreview(p->Token);
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->Meta.Trackers.empty());

  MetadataServiceOptions quick = o;
  quick.InspectionTTL = 300ms;
  MetadataService svc2(nullptr, quick);
  // A metadata source alone: libtorrent cannot fetch it, so the time-out.
  auto r = svc2.InspectMagnet(Within(10s), "magnet:?xt=urn:btih:3123456789abcdef0123456789abcdef01234567&xs=" +
                                               Escaped("http://127.0.0.1:1/x.torrent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), kErrMetadataTimeout);
  EXPECT_EQ(CodedErrorOf(r.error())->details.at("retry_option"), "allow_public_discovery");
}

// Inspections of the same settings share one warm session; other settings
// get their own; idle sessions can be closed at once.
TEST(InspectorClientTest, InspectionsOfTheSameSettingsShareAWarmSession) {
  InspectorSessionHost::CloseIdle();
  ASSERT_EQ(InspectorSessionHost::WarmCount(), 0);
  Seeded s(Flavor::kV1, "127.0.0.121");
  const std::string magnet = s.Magnet("&x.pe=" + s.PeerAddress());
  struct Case {
    std::string listen_ip;
    int warm_after;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.122", 1}, {"127.0.0.122", 1}, {"127.0.0.123", 2}}) {
    SCOPED_TRACE(c.listen_ip);
    auto client = NewClient(IsolatedConfig(c.listen_ip));
    ASSERT_TRUE(client);
    auto bytes = client->FetchMetainfo(Within(20s), magnet);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_EQ(client->TorrentCount(), 1);
    EXPECT_TRUE(client->Close());
    EXPECT_EQ(client->TorrentCount(), 0);
    EXPECT_EQ(InspectorSessionHost::WarmCount(), c.warm_after);
  }
  InspectorSessionHost::CloseIdle();
  EXPECT_EQ(InspectorSessionHost::WarmCount(), 0);
}

// Fifty fresh inspections in a row, v1, v2 and hybrid in turn, each
// finding its seeder only through opentracker on 127.0.0.1, whose replies
// list the inspector itself among the seeders in its own order. Prints the
// slowest inspection.
TEST(InspectorClientTest, FiftyTrackerInspectionsOfEveryFlavourAllComplete) {
  std::vector<std::unique_ptr<Seeded>> seeds;
  Strings hashes;
  for (Flavor flavor : {Flavor::kV1, Flavor::kV2, Flavor::kHybrid}) {
    seeds.push_back(std::make_unique<Seeded>(flavor, "127.0.0.1"));
    for (const auto& h : seeds.back()->AnnounceHashes()) hashes.push_back(h);
  }
  qorv::testing::OpentrackerServer ot(hashes);
  ASSERT_TRUE(ot.ok());
  for (auto& s : seeds) ASSERT_TRUE(AnnounceTo(*s, ot.HTTPURL()));
  auto cfg = IsolatedConfig("127.0.0.2");
  std::chrono::nanoseconds slowest{0};
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    Seeded& s = *seeds[static_cast<size_t>(i % 3)];
    auto client = NewClient(cfg);
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    auto bytes = client->FetchMetainfo(Within(30s), s.Magnet("&tr=" + Escaped(ot.HTTPURL())));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    ExpectSameTorrent(*bytes, s.t, {{ot.HTTPURL()}});
    EXPECT_TRUE(client->Close());
  }
  std::printf("slowest of 50 tracker inspections: %.0f ms\n",
              std::chrono::duration<double, std::milli>(slowest).count());
}

// ---------------------------------------------------------------- leaks

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

int64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

TEST(InspectorClientTest, FiftyInspectionsLeaveNothingBehind) {
  Seeded s(Flavor::kHybrid, "127.0.0.101");
  const std::string magnet = s.Magnet("&x.pe=" + s.PeerAddress());
  auto inspect = [&] {
    auto client = NewClient(IsolatedConfig("127.0.0.102"));
    ASSERT_TRUE(client);
    auto bytes = client->FetchMetainfo(Within(20s), magnet);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_TRUE(client->Close());
  };
  inspect();
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");
  const int64_t rss = ResidentKiB();
  for (int i = 1; i < 50; ++i) {
    inspect();
    if (HasFatalFailure()) return;
  }
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 1);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds + 2);
#ifndef QORV_ASAN
  // A few percent, and at least a few MiB of allocator slack. (AddressSanitizer
  // keeps freed memory in quarantine, so resident memory says nothing there.)
  EXPECT_LE(ResidentKiB(), rss + std::max<int64_t>(rss / 20, 8 * 1024));
#else
  (void)rss;
#endif
}

// The inspector honours the blocklist installed when it starts, follows a
// list reloaded while it lives, and counts the peers it refuses.
TEST(InspectorClientTest, BlocklistIsFollowedAcrossReloadsAndCountsRefusedPeers) {
  qorv::testing::TempDir lists;
  auto prepare = [&](const std::string& name, const std::string& rules) {
    const std::string path = lists.File(name);
    std::ofstream(path) << rules;
    auto prepared = PrepareIPBlocklist(path);
    EXPECT_TRUE(prepared) << prepared.error().Message();
    return *prepared;
  };
  const PreparedIPBlocklist blocking = prepare("block.txt", "127.0.0.61/32\n");
  const PreparedIPBlocklist other = prepare("other.txt", "10.0.0.0/8\n");
  auto list = std::make_shared<IPBlocklist>();
  list->Replace(blocking);

  Seeded s(Flavor::kV1, "127.0.0.61");
  const std::string magnet = s.Magnet("&x.pe=" + s.PeerAddress());
  auto config = [&](const std::string& ip) {
    LibtorrentInspectorConfig cfg = IsolatedConfig(ip);
    cfg.IPBlocklist = list;
    return cfg;
  };

  {
    // Made under the blocking list, then the list stops blocking the seeder.
    auto client = NewClient(config("127.0.0.62"));
    ASSERT_TRUE(client);
    list->Replace(other);
    auto bytes = client->FetchMetainfo(Within(20s), magnet);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_TRUE(client->Close());
  }
  EXPECT_EQ(list->Stats().HitCount, 0u);

  list->Replace(blocking);
  auto client = NewClient(config("127.0.0.63"));
  ASSERT_TRUE(client);
  auto refused = client->FetchMetainfo(Within(3s), magnet);
  EXPECT_FALSE(refused);
  EXPECT_GE(list->Stats().HitCount, 1u) << "the refused seeder is counted";
  EXPECT_TRUE(client->Close());
}

}  // namespace
}  // namespace qorv::torrent
