// The first verification as libtorrent's own check: data on disk without a
// checkpoint is hashed in full with progress, a corrupted byte costs only
// its piece, which comes again from a seeder.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine_rig.h"
#include "loopback_session.h"

namespace qorv::torrent {
namespace {

using testing::EngineRun;
using testing::LoopbackSession;
using testing::TaskRig;
using testing::TorrentRecipe;
namespace fs = std::filesystem;

TorrentRecipe verifyThreeFiles(testing::Flavor flavor) {
  TorrentRecipe r;
  r.flavor = flavor;
  r.files = {{"a.bin", 100000}, {"b.bin", 50000}, {"c.bin", 70000}};
  r.piece_length = 16384;
  return r;
}

class VerifyData : public ::testing::TestWithParam<testing::Flavor> {};

TEST_P(VerifyData, DataWithoutCheckpointIsCheckedAndOneBadByteCostsOnePiece) {
  TaskRig rig(verifyThreeFiles(GetParam()));
  rig.CopyContentToSaveRoot();
  // One byte of the first file is wrong on disk.
  const std::string a = rig.FinalPath(0);
  {
    std::fstream f(a, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20000);
    f.put('\x5a' ^ rig.Bytes()[20000]);
  }
  EngineRun run(rig, testing::QuietEngineConfig());
  ASSERT_TRUE(run.ok());
  // EngineRun verified without progress; the skip reason said "verify".
  const int total = rig.info().num_pieces();
  lt::torrent_status s = testing::HandleOf(run.torrent()).status();
  EXPECT_EQ(s.num_pieces, total - 1) << "only the corrupted piece is missing";
  EXPECT_FALSE(run.torrent().InitialVerificationRequired());

  LoopbackSession seeder("127.0.0.2");
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  run.ConnectPeer(seeder.Endpoint());
  ASSERT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent());
  s = testing::HandleOf(run.torrent()).status();
  EXPECT_LE(s.total_payload_download, 2 * rig.info().piece_length()) << "about one piece fetched";
  ASSERT_TRUE(run.Stop());
  std::ifstream in(a, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, rig.Bytes().substr(0, 100000));
}

TEST(VerifyDataProgressTest, ReportsFromZeroToEveryPiece) {
  TaskRig rig(verifyThreeFiles(testing::Flavor::kV1));
  rig.CopyContentToSaveRoot();
  auto engine = LibtorrentEngine::New(testing::QuietEngineConfig(), testing::EngineOptionsFor(rig));
  ASSERT_TRUE(engine);
  EngineAddResult added = (*engine)->AddTask(rig.task(), rig.torrent().metainfo);
  ASSERT_FALSE(added.error) << added.error.Message();
  EXPECT_TRUE(added.torrent->InitialVerificationRequired());
  std::vector<std::pair<int64_t, int64_t>> calls;
  ASSERT_TRUE(added.torrent->VerifyDataContext(Context::Background(), [&](int64_t done, int64_t total) -> Status {
    calls.emplace_back(done, total);
    return Ok();
  }));
  const int64_t total = rig.info().num_pieces();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), std::make_pair(int64_t{0}, total));
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
  EXPECT_FALSE(added.torrent->InitialVerificationRequired());

  // A failing progress callback ends the verification of the next run
  // with its error; a cancelled context with the context's.
  added.torrent->Drop();
  ASSERT_TRUE(added.storage->Close());
  fs::remove(rig.ResumePath());
  EngineAddResult again = (*engine)->AddTask(rig.task(), rig.torrent().metainfo);
  ASSERT_FALSE(again.error) << again.error.Message();
  auto st = again.torrent->VerifyDataContext(Context::Background(),
                                             [](int64_t, int64_t) -> Status { return Fail(Error::New("stop here")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  EXPECT_FALSE(again.torrent->VerifyDataContext(ctx, nullptr));
  again.torrent->Drop();
  EXPECT_TRUE(again.storage->Close());
}

INSTANTIATE_TEST_SUITE_P(Flavors, VerifyData,
                         ::testing::Values(testing::Flavor::kV1, testing::Flavor::kV2, testing::Flavor::kHybrid));

}  // namespace
}  // namespace qorv::torrent
