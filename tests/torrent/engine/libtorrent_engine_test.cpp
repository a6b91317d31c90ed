// The download engine end to end: a stock libtorrent seeder on its own
// loopback address announces to opentracker; our engine, on another
// address, learns it through its own announcer (HTTP or UDP) and downloads
// into the task storage. A few hundred KiB per case.

#include "torrent/engine/libtorrent_engine.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_status.hpp>

#include "base/file_util.h"
#include "loopback_session.h"
#include "torrent/core/error.h"
#include "torrent/core/task_data.h"
#include "torrent/engine/libtorrent_torrent.h"
#include "torrent/storage/task_fixture.h"
#include "torrent/support/opentracker_server.h"

namespace qorv::torrent {
namespace {

using testing::Flavor;
using testing::LoopbackSession;
using testing::TaskRig;
using testing::TorrentRecipe;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper bound, not a delay: waitComplete returns at the first poll that finds the files
// complete.
constexpr auto kDownloadWait = 30s;

// The hashes opentracker must allow: v1 and the v2 hash cut to 20 bytes.
std::vector<std::string> whitelist(const TaskRig& rig) {
  // 40 hex digits are 20 bytes. A hybrid torrent yields two entries, a torrent with a single hash
  // yields one.
  std::vector<std::string> out;
  if (!rig.torrent().info_hash_v1.empty()) out.push_back(rig.torrent().info_hash_v1);
  if (!rig.torrent().info_hash_v2.empty()) out.push_back(rig.torrent().info_hash_v2.substr(0, 40));
  return out;
}

// The tracker under test goes in as a global tracker, not as one of the torrent's own. DHT and PEX
// are off so that neither can supply the seeder in the tracker's place.
LibtorrentEngineConfig engineConfig(const std::string& tracker) {
  LibtorrentEngineConfig cfg;
  cfg.ListenIP = "127.0.0.3";
  cfg.NoDHT = true;
  cfg.DisablePEX = true;
  cfg.DisableUTP = true;
  cfg.DisablePortForwarding = true;
  cfg.GlobalTrackers = {tracker};
  cfg.MaxGlobalTrackersPerTask = 1;
  return cfg;
}

// The local address reported here is the ListenIP set in engineConfig; change the two together.
LibtorrentEngineOptions engineOptions(const TaskRig& rig) {
  LibtorrentEngineOptions o;
  o.metainfo_dir = rig.metainfo_dir();
  o.local_addresses = [] { return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.3")}; };
  return o;
}

// Waits until every selected file of the task is complete and verified.
bool waitComplete(EngineTorrent& t, const Task& task, std::chrono::nanoseconds limit = kDownloadWait) {
  // Files are polled every 50 ms against the steady clock, so a change of the system time cannot
  // shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto files = t.Files();
    // The two lists are paired by index, so a differing size counts as not done. Once a file falls
    // short, done turns false and ends the loop.
    bool done = files.size() == task.Files.size();
    for (size_t i = 0; done && i < files.size(); ++i) {
      // Skipped files may stay incomplete for good; waiting for them would run into the limit. For
      // the others, bytes count once verified, not when merely received.
      if (!task.Files[i].Selected() || task.Files[i].Padding) continue;
      done = files[i]->VerifiedBytesCompleted() == files[i]->Length();
    }
    if (done) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Called in the streamed part of assertions, which is evaluated when they fail, so it costs
// nothing on a passing run.
std::string describe(EngineTorrent& t) {
  auto* vt = dynamic_cast<LibtorrentTorrent*>(&t);
  if (!vt) return "?";
  lt::torrent_status s = vt->handle().status();
  return fmt::format("state={} pieces={} peers={} error={}", static_cast<int>(s.state), s.num_pieces, s.num_peers,
                     s.errc.message());
}

struct Case {
  Flavor flavor;
  bool udp;
};

class EngineDownload : public ::testing::TestWithParam<Case> {};

// Runs the same task twice on one engine: the first execution downloads and leaves a checkpoint,
// the second must start from it without checking the data again.
TEST_P(EngineDownload, DownloadsThroughOurAnnouncerAndRestartsSeedingFromTheCheckpoint) {
  TorrentRecipe recipe;
  recipe.flavor = GetParam().flavor;
  // The files do not end on piece boundaries: a.bin is 4 pieces of 32768 and 18928 bytes more.
  // Without padding, its last piece also covers the first 13840 bytes of the skipped b.bin, which
  // must still leave no file behind.
  recipe.files = {{"a.bin", 150000}, {"b.bin", 100000}, {"c.bin", 120000}};
  recipe.piece_length = 32768;
  TaskRig rig(recipe, {"normal", "skip", "normal"});
  qorv::testing::OpentrackerServer tracker(whitelist(rig), "127.0.0.4");
  ASSERT_TRUE(tracker.ok());
  const std::string url = GetParam().udp ? tracker.UDPURL() : tracker.HTTPURL();

  // The seeder announces over HTTP even in the UDP cases; the parameter changes the engine's
  // tracker URL alone. The forced announce makes it known to the tracker without waiting for a
  // regular one.
  LoopbackSession seeder("127.0.0.2");
  lt::torrent_handle seed = testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  seed.add_tracker(lt::announce_entry(tracker.HTTPURL()));
  seed.force_reannounce();

  auto engine = LibtorrentEngine::New(engineConfig(url), engineOptions(rig));
  ASSERT_TRUE(engine) << engine.error().Message();
  {
    // The inner block releases the torrent and storage handles before the second execution adds
    // the same task again.
    EngineAddResult added = (*engine)->AddTask(rig.task(), rig.torrent().metainfo);
    ASSERT_FALSE(added.error) << added.error.Message();
    ASSERT_TRUE(added.torrent && added.storage);
    EXPECT_FALSE(added.torrent->InitialVerificationRequired());
    ASSERT_TRUE(added.torrent->VerifyDataContext(Context::Background(), nullptr));
    ASSERT_TRUE(waitComplete(*added.torrent, rig.task())) << describe(*added.torrent);
    // The torrent is dropped before its storage is closed, and the drop error is read in between;
    // the later executions keep this order too.
    added.torrent->Drop();
    EXPECT_FALSE(added.torrent->DropError());
    auto closed = added.storage->Close();
    ASSERT_TRUE(closed) << closed.error().Message();
  }
  // Checked after the storage has closed: selected files stand under their final names with the
  // seeder's bytes, and the skipped one has neither a final nor a partial file.
  for (const File& f : rig.task().Files) {
    if (f.Padding) continue;
    const std::string path = rig.FinalPath(f.Index);
    SCOPED_TRACE(path);
    EXPECT_FALSE(fs::exists(path + ".part"));
    if (!f.Selected()) {
      EXPECT_FALSE(fs::exists(path));
    } else {
      // A file that cannot be read compares as empty and fails the check here, instead of ending
      // the test on an empty result.
      EXPECT_EQ(ReadFile(path).value_or(""), rig.FileBytes(f.Index));
    }
  }
  EXPECT_TRUE(fs::exists(rig.ResumePath()));
  EXPECT_FALSE((*engine)->HasSession()) << "the idle session closes with its last torrent";

  // The next execution trusts the checkpoint: nothing to verify, and the
  // torrent holds its selection at once.
  EngineAddResult again = (*engine)->AddTask(rig.task(), rig.torrent().metainfo);
  ASSERT_FALSE(again.error) << again.error.Message();
  EXPECT_FALSE(again.torrent->InitialVerificationRequired());
  // The counter tells a skipped verification from a quick one: checking data would report
  // progress, so zero calls means that nothing was checked.
  int progress_calls = 0;
  ASSERT_TRUE(again.torrent->VerifyDataContext(Context::Background(), [&](int64_t, int64_t) -> Status {
    ++progress_calls;
    return Ok();
  }));
  EXPECT_EQ(progress_calls, 0);
  // The data is on disk already, so this wait gets 5 s instead of the full download limit.
  EXPECT_TRUE(waitComplete(*again.torrent, rig.task(), 5s)) << describe(*again.torrent);
  again.torrent->Drop();
  EXPECT_TRUE(again.storage->Close());
  EXPECT_TRUE((*engine)->Close());
  EXPECT_TRUE((*engine)->Close());
}

// Four of the six combinations run: v1 over HTTP, v2 over UDP and hybrid over both, so each flavor
// and each protocol is covered.
INSTANTIATE_TEST_SUITE_P(Flavors, EngineDownload,
                         ::testing::Values(Case{Flavor::kV1, false}, Case{Flavor::kV2, true},
                                           Case{Flavor::kHybrid, false}, Case{Flavor::kHybrid, true}),
                         [](const auto& info) {
                           // Test names must be unique and free of punctuation; these give V1Http,
                           // V2Udp, HybridHttp and HybridUdp.
                           std::string f = info.param.flavor == Flavor::kV1   ? "V1"
                                           : info.param.flavor == Flavor::kV2 ? "V2"
                                                                              : "Hybrid";
                           return f + (info.param.udp ? "Udp" : "Http");
                         });

// A finished task whose file was deleted while the application was stopped:
// its record no longer holds (SelectedDataOnDisk), the checkpoint is not
// trusted, the next execution verifies, and the missing bytes come back
// from the seeder while the surviving file keeps its pieces.
TEST(EngineDownloadRestart, AFileDeletedWhileStoppedIsVerifiedAndFetchedAgain) {
  TorrentRecipe recipe;
  recipe.flavor = Flavor::kHybrid;
  recipe.files = {{"a.bin", 150000}, {"b.bin", 100000}, {"c.bin", 120000}};
  recipe.piece_length = 32768;
  TaskRig rig(recipe, {"normal", "normal", "normal"});
  qorv::testing::OpentrackerServer tracker(whitelist(rig), "127.0.0.4");
  ASSERT_TRUE(tracker.ok());
  LoopbackSession seeder("127.0.0.2");
  lt::torrent_handle seed = testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  seed.add_tracker(lt::announce_entry(tracker.HTTPURL()));
  seed.force_reannounce();

  auto engine = LibtorrentEngine::New(engineConfig(tracker.HTTPURL()), engineOptions(rig));
  ASSERT_TRUE(engine) << engine.error().Message();
  {
    EngineAddResult added = (*engine)->AddTask(rig.task(), rig.torrent().metainfo);
    ASSERT_FALSE(added.error) << added.error.Message();
    ASSERT_TRUE(added.torrent->VerifyDataContext(Context::Background(), nullptr));
    ASSERT_TRUE(waitComplete(*added.torrent, rig.task())) << describe(*added.torrent);
    added.torrent->Drop();
    ASSERT_TRUE(added.storage->Close());
  }
  ASSERT_TRUE(fs::exists(rig.ResumePath()));
  // Completion is claimed on a copy, so the task handed to the engine later does not carry it. The
  // check before the deletion shows that the record held until then, which ties the later refusal
  // to the missing file.
  Task record = rig.task();
  record.SelectedCompleted = record.SelectedSize;
  ASSERT_TRUE(SelectedDataOnDisk(record));

  const File* deleted = nullptr;
  for (const File& f : rig.task().Files) {
    if (!f.Padding && f.SourcePath.find("b.bin") != std::string::npos) deleted = &f;
  }
  ASSERT_NE(deleted, nullptr);
  // remove returns false when there was nothing to delete, so this also proves that b.bin had been
  // written.
  ASSERT_TRUE(fs::remove(rig.FinalPath(deleted->Index)));
  EXPECT_FALSE(SelectedDataOnDisk(record)) << "the record's completion must not be believed";

  EngineAddResult again = (*engine)->AddTask(rig.task(), rig.torrent().metainfo);
  ASSERT_FALSE(again.error) << again.error.Message();
  // The checkpoint file still exists, so its presence alone must not decide; in the undisturbed
  // restart above the same call returns false.
  EXPECT_TRUE(again.torrent->InitialVerificationRequired());
  ASSERT_TRUE(again.torrent->VerifyDataContext(Context::Background(), nullptr));
  ASSERT_TRUE(waitComplete(*again.torrent, rig.task())) << describe(*again.torrent);
  again.torrent->Drop();
  ASSERT_TRUE(again.storage->Close());
  // Compares all three files, since fetching b.bin again must not damage the two that survived.
  for (const File& f : rig.task().Files) {
    if (f.Padding) continue;
    SCOPED_TRACE(f.RelativePath);
    EXPECT_EQ(ReadFile(rig.FinalPath(f.Index)).value_or(""), rig.FileBytes(f.Index));
  }
  // The same unchanged record holds again, which shows that the answer follows the disk and is not
  // remembered.
  EXPECT_TRUE(SelectedDataOnDisk(record));
  EXPECT_TRUE((*engine)->Close());
}

}  // namespace
}  // namespace qorv::torrent
