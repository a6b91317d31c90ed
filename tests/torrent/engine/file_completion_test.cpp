// A file is reported complete only once the task storage has recorded its
// last piece and given it its final name: libtorrent's own verdict comes
// first, and a task shown as finished must not point at a missing file.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "disk_io_rig.h"
#include "engine_rig.h"
#include "loopback_session.h"

namespace qorv::torrent {
namespace {

using testing::EngineRun;
using testing::LoopbackSession;
using testing::RenameGate;
using testing::TaskRig;
using testing::TorrentRecipe;
namespace fs = std::filesystem;

TEST(FileCompletionTest, AFileIsCompleteOnlyOnceItHasItsFinalName) {
  TorrentRecipe recipe;
  recipe.flavor = testing::Flavor::kHybrid;
  // One file: its promotion is the only rename, and it comes with the last
  // piece, so the gate holds nothing libtorrent waits for.
  recipe.files = {{"a.bin", 200000}};
  recipe.piece_length = 16384;
  TaskRig rig(recipe);
  RenameGate gate;
  LibtorrentEngineOptions options = testing::EngineOptionsFor(rig);
  options.rename_task_file = gate.Hook();
  EngineRun run(rig, testing::QuietEngineConfig(), options);
  ASSERT_TRUE(run.ok());

  LoopbackSession seeder("127.0.0.2");
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  run.ConnectPeer(seeder.Endpoint());
  ASSERT_TRUE(gate.WaitEntered());
  ASSERT_TRUE(testing::WaitForTorrent(run.torrent(), testing::Finished)) << testing::Describe(run.torrent());

  // libtorrent has every piece; the storage has not finished the file yet.
  const std::vector<EngineFile*> files = run.torrent().Files();
  ASSERT_EQ(files.size(), 1u);
  EngineFile& file = *files[0];
  EXPECT_LT(file.VerifiedBytesCompleted(), file.Length());

  gate.Open();
  const auto deadline = std::chrono::steady_clock::now() + testing::kEngineWait;
  while (file.VerifiedBytesCompleted() < file.Length() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(file.VerifiedBytesCompleted(), file.Length());
  EXPECT_TRUE(fs::exists(rig.FinalPath(0))) << "complete before its final name";
  ASSERT_TRUE(run.Stop());
}

}  // namespace
}  // namespace qorv::torrent
