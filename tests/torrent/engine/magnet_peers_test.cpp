/*
 * Checks how peers named inside a magnet link are read and used. Table tests feed single entries
 * to the address parser and the host parser and compare the outcome as text, with "-" for a
 * refusal; whole links come next. Two tests then download from a loopback seeder: its port is
 * ephemeral, so the seeder has to be listening before the link that names it can be built. The
 * last test runs the host lookup alone, against a resolver that answers too late.
 */
#include "torrent/engine/magnet_peers.h"

#include <atomic>

#include <gtest/gtest.h>

#include "engine_rig.h"
#include "loopback_session.h"
#include "network/resolver.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

using testing::TaskRig;
using testing::TorrentRecipe;

// Puts an accepted endpoint and a refusal into one comparable string. Brackets are gone by then,
// so "[::1]:51413" reads "::1 51413".
std::string text(const std::optional<lt::tcp::endpoint>& ep) {
  if (!ep) return "-";
  return ep->address().to_string() + " " + std::to_string(ep->port());
}

// Ports 1 and 65536 sit at the two ends of the range, with 0 refused as well. Trailing letters
// spoil the whole entry: "12ab" is not read as 12.
TEST(MagnetPeers, DirectPeerAddresses) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"127.0.0.2:6881", "127.0.0.2 6881"},
      {" 10.1.2.3:1 ", "10.1.2.3 1"},
      {"[::1]:51413", "::1 51413"},
      {"::1:51413", "-"},             // v6 without brackets
      {"[127.0.0.1]:80", "-"},        // v4 in brackets
      {"peer.example:6881", "-"},     // never resolved here
      {"127.0.0.2:0", "-"},
      {"127.0.0.2:65536", "-"},
      {"127.0.0.2:", "-"},
      {"127.0.0.2:12ab", "-"},
      {"127.0.0.2", "-"},
      {"", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(ParseDirectPeerAddress(c.in)), c.want) << c.in;
}

TEST(MagnetPeers, DirectPeerHostNames) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"peer.example:6881", "peer.example 6881"},
      {" localhost:1 ", "localhost 1"},
      {"127.0.0.2:6881", "-"},  // an address, not a name
      {"[::1]:51413", "-"},
      {"peer.example:0", "-"},
      {"peer.example", "-"},
      {"pe er:1", "-"},
      {":6881", "-"},
  };
  for (const Case& c : cases) {
    auto got = ParseDirectPeerHost(c.in);
    EXPECT_EQ(got ? got->first + " " + std::to_string(got->second) : "-", c.want) << c.in;
  }
}

TEST(MagnetPeers, LinkPeersInOrderOnceAndBadLinksRefused) {
  // Forty hex digits make a well-formed v1 hash; the link is only parsed, so no torrent has to
  // match it.
  const std::string hash(40, 'a');
  auto peers = MagnetDirectPeers("magnet:?xt=urn:btih:" + hash +
                                     "&x.pe=127.0.0.2:7&x.pe=host.example:1&x.pe=%5B::1%5D:8&x.pe=127.0.0.2:7",
                                 "t1");
  ASSERT_TRUE(peers) << peers.error().Message();
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].port(), 7);
  EXPECT_EQ((*peers)[1].port(), 8);
  // A blank link is a success with no peers, not an error.
  EXPECT_TRUE(MagnetDirectPeers("  ", "t1")->empty());

  auto bad = MagnetDirectPeers("magnet:?xt=urn:btih:nothex", "t1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrorCodeOf(bad.error()), kErrInvalidMagnet) << bad.error().Message();
}

// A task from a magnet link finds the link's peer without any tracker.
TEST(MagnetPeers, MagnetTaskConnectsToItsDirectPeer) {
  TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.files = {{"a.bin", 200'000}};
  TaskRig rig(recipe);
  testing::LoopbackSession seeder("127.0.0.2");
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  // Endpoint waits for the listen socket, so the port put into the link below is one the seeder
  // really holds.
  const lt::tcp::endpoint at = seeder.Endpoint();
  rig.task().SourceType = std::string(kSourceMagnet);
  rig.task().MagnetURI = "magnet:?xt=urn:btih:" + rig.torrent().info_hash_v1 + "&x.pe=127.0.0.2:" + std::to_string(at.port());

  testing::EngineRun run(rig, testing::QuietEngineConfig());
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.torrent().ApplyDownloadPolicy({FilePriority::kNormal}, false));
  EXPECT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent());
}


// A host name among the link's peers (libtorrent drops those) is resolved
// by our own DNS client, through /etc/hosts here, and the task downloads
// from the address it names.
TEST(MagnetPeers, MagnetTaskResolvesAHostNamePeer) {
  TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kV1;
  recipe.files = {{"a.bin", 200'000}};
  TaskRig rig(recipe);
  // The seeder listens on the address that "localhost" has to resolve to.
  testing::LoopbackSession seeder("127.0.0.1");
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  const lt::tcp::endpoint at = seeder.Endpoint();
  rig.task().SourceType = std::string(kSourceMagnet);
  rig.task().MagnetURI = "magnet:?xt=urn:btih:" + rig.torrent().info_hash_v1 + "&x.pe=localhost:" +
                         std::to_string(at.port()) + "&x.pe=localhost:" + std::to_string(at.port());
  // The link names the same host and port twice, and the list must hold the pair once.
  ASSERT_EQ(MagnetDirectPeerHosts(rig.task().MagnetURI), (std::vector<DirectPeerHost>{{"localhost", at.port()}}));

  testing::EngineRun run(rig, testing::QuietEngineConfig());
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.torrent().ApplyDownloadPolicy({FilePriority::kNormal}, false));
  EXPECT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent());
  EXPECT_TRUE(run.Stop());
}

// The lookup ends when it is stopped, whatever the resolver is doing, and
// hands nothing on afterwards.
TEST(MagnetPeers, HostLookupStopsWithoutDelivering) {
  // Blocks until its context ends and then returns an address as if it had succeeded, so only the
  // lookup itself can keep that late answer from the callback.
  struct SlowResolver : network::Resolver {
    Result<std::vector<std::string>> LookupHost(const ContextPtr& ctx, const std::string&) override {
      ctx->Wait();
      return std::vector<std::string>{"127.0.0.9"};
    }
  };
  std::atomic<int> delivered{0};
  auto lookup = DirectPeerHostLookup::Start({{"slow.example", 9}}, std::make_shared<SlowResolver>(),
                                            [&](std::vector<lt::tcp::endpoint>) { delivered++; }, "t1");
  ASSERT_TRUE(lookup);
  lookup->Stop();
  // A second Stop must be harmless.
  lookup->Stop();
  EXPECT_EQ(delivered.load(), 0);
  // With no hosts there is nothing to look up, and Start returns an empty pointer.
  EXPECT_FALSE(DirectPeerHostLookup::Start({}, std::make_shared<SlowResolver>(), [](auto) {}, "t1"));
}

}  // namespace
}  // namespace qorv::torrent
