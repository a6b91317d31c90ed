// End to end through real libtorrent sessions on loopback: a stock seeder
// on its own storage, and a leecher whose disk back-end is the task
// storage, fed peers with connect_peer. Each test moves well under a MiB
// and ends in a few seconds.

#include "torrent/engine/task_disk_io.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file_util.h"
#include "loopback_session.h"
#include "support/temp_dir.h"
#include "torrent/core/task.h"
#include "torrent/storage/task_fixture.h"

namespace qorv::torrent {
namespace {

using testing::Flavor;
using testing::LoopbackSession;
using testing::TaskRig;
using testing::TorrentRecipe;
namespace fs = std::filesystem;

// Runs a task's download through a real libtorrent leecher and compares what lands on disk with
// the rig's source bytes. Each test builds a rig, seeds its content from one session, and calls
// start to open and register a storage before the torrent is added. The test then connects the
// peer by hand, waits on status or alerts, and calls drop before it looks at the files. That order
// matters because drop waits for the detach and closes the storage, so expectFinalFiles sees
// settled files. The registry is what ties the leecher's disk back-end to the storage registered
// for the task, and one registry can serve several executions in turn.
constexpr auto kDetachWait = std::chrono::seconds(30);

// One execution of the task in the leecher session, as the engine runs it:
// the storage opened first, registered, the torrent added with it.
struct Execution {
  // Shared with the registration, so the storage object and its Store() can still be read after
  // drop has closed it.
  std::shared_ptr<TaskStorage> storage;
  std::shared_ptr<StorageRegistration> registration;
  lt::torrent_handle handle;
};

Execution start(LoopbackSession& leecher, TaskStorageRegistry& registry, TaskRig& rig) {
  Execution e;
  // A failure here returns a partly filled Execution, so callers assert on registration before
  // they use the handle. The checks are EXPECT because a fatal gtest assertion needs a function
  // that returns void.
  std::unique_ptr<TaskStorage> storage = rig.NewStorage();
  if (!storage) return e;
  auto store = storage->Open(Context::Background(), &rig.info());
  EXPECT_TRUE(store) << store.error().Message();
  e.storage = std::move(storage);
  auto reg = registry.Register(rig.task(), e.storage, rig.torrent().info);
  EXPECT_TRUE(reg) << reg.error().Message();
  if (!reg) return e;
  e.registration = *reg;
  lt::add_torrent_params atp;
  ApplyStorageToAddParams(e.registration, atp);
  // libtorrent's default flags include both of these. They are cleared after the storage has
  // filled in the parameters, so the torrent starts at once instead of waiting for a resume or the
  // auto-manager.
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  lt::error_code ec;
  e.handle = leecher.session().add_torrent(std::move(atp), ec);
  EXPECT_FALSE(ec) << ec.message();
  return e;
}

// The engine's drop: remove, wait for the detach, then close the storage.
void drop(LoopbackSession& leecher, Execution& e) {
  // Removal is asynchronous: the call returns while disk jobs may still be running, so the storage
  // must stay open until WaitDetached succeeds. If that wait times out, the assertion leaves drop
  // before Close.
  leecher.session().remove_torrent(e.handle);
  ASSERT_TRUE(e.registration->WaitDetached(kDetachWait));
  EXPECT_FALSE(e.registration->Bound());
  EXPECT_FALSE(e.storage->StorageFailures()->TryReceive()) << "no disk job met a closed store";
  auto closed = e.storage->Close();
  EXPECT_TRUE(closed) << closed.error().Message();
}

// Selected files hold their bytes under the final name; skipped ones are
// not on disk at all.
void expectFinalFiles(TaskRig& rig) {
  for (const File& f : rig.task().Files) {
    // Padding entries are alignment filler, not content, so no path is checked for them.
    if (f.Padding) continue;
    const std::string path = rig.FinalPath(f.Index);
    SCOPED_TRACE(path);
    // An unfinished file sits at its final path plus ".part", so a leftover here means the file
    // was never completed.
    EXPECT_FALSE(fs::exists(path + ".part"));
    // The expectation follows the priorities held in rig.task(), so a test that changes the
    // selection must have the new one there before calling this.
    if (f.Priority == kPrioritySkip) {
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    // An unreadable file becomes an empty string, which fails the comparison because the recipes'
    // files are not empty.
    EXPECT_EQ(ReadFile(path).value_or(""), rig.FileBytes(f.Index));
  }
}

// is_finished means every wanted piece is present, so this also holds with skipped files, where
// is_seeding would not. A torrent that is still checking does not count.
bool finished(const lt::torrent_status& s) { return s.is_finished && s.state != lt::torrent_status::checking_files; }

// What a stalled torrent looked like, for the failure message.
std::string describe(const lt::torrent_handle& h) {
  const lt::torrent_status s = h.status();
  return fmt::format("state={} pieces={} peers={} progress={} error={} paused={}", static_cast<int>(s.state),
                     s.num_pieces, s.num_peers, s.progress, s.errc.message(), static_cast<bool>(s.flags & lt::torrent_flags::paused));
}

// Success means that the initial verification ended without an error, not that every piece
// matched: the corrupt-piece test expects success too. A result that does not come within
// kDetachWait becomes a failed Status instead of a hang.
Status verificationResult(const std::shared_ptr<StorageRegistration>& reg) {
  auto f = reg->VerificationDone();
  if (f.wait_for(kDetachWait) != std::future_status::ready) return Fail(Error::New("no verification result"));
  return f.get();
}

TorrentRecipe sessionThreeFiles(Flavor flavor) {
  TorrentRecipe r;
  r.flavor = flavor;
  // The sizes are not multiples of the piece length, so in a v1 torrent neighbouring files share
  // pieces. a.bin ends at 150000 inside piece 4 and b.bin ends at 250000 inside piece 7, which
  // leaves only pieces 5 and 6 to b.bin alone.
  r.files = {{"a.bin", 150000}, {"b.bin", 100000}, {"c.bin", 120000}};
  r.piece_length = 32768;
  return r;
}

// gtest appends the result to the test name, so it must be unique, non-empty and alphanumeric for
// each flavor.
std::string flavorName(Flavor f) {
  switch (f) {
    case Flavor::kV1: return "V1";
    case Flavor::kV2: return "V2";
    case Flavor::kHybrid: return "Hybrid";
  }
  return "";
}

class SessionDownload : public ::testing::TestWithParam<Flavor> {};

TEST_P(SessionDownload, FillsTheTaskStorageAndRestartsFromTheCheckpointWithoutHashing) {
  // Declared before the sessions and so destroyed after them, since the seeder reads from the
  // rig's directory. With b.bin skipped, a v1 run must still fetch shared pieces 4 and 7 without
  // creating b.bin.
  TaskRig rig(sessionThreeFiles(GetParam()), {"normal", "skip", "normal"});
  LoopbackSession seeder("127.0.0.2");
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  auto registry = TaskStorageRegistry::Create();
  LoopbackSession leecher("127.0.0.3", TaskDiskIOConstructor({registry, nullptr}));

  Execution first = start(leecher, *registry, rig);
  ASSERT_TRUE(first.registration);
  // The save root is still empty, so there is nothing to check.
  EXPECT_EQ(first.registration->InitialVerificationSkipReason(), SkipReason::kNoDataOnDisk);
  first.handle.connect_peer(seeder.Endpoint());
  ASSERT_TRUE(leecher.WaitForStatus(first.handle, finished)) << describe(first.handle);
  EXPECT_TRUE(verificationResult(first.registration));
  drop(leecher, first);
  expectFinalFiles(rig);
  EXPECT_TRUE(fs::exists(rig.ResumePath()));
  EXPECT_EQ(leecher.HashFailures(), 0);
  EXPECT_TRUE(leecher.FileErrors().empty());

  // The next execution trusts the checkpoint: libtorrent gets have_pieces
  // and hashes nothing.
  const int64_t hashed_before = leecher.Counter("disk.num_blocks_hashed");
  Execution second = start(leecher, *registry, rig);
  ASSERT_TRUE(second.registration);
  EXPECT_EQ(second.registration->InitialVerificationSkipReason(), SkipReason::kTrustedResume);
  // No peer is connected in this run, so the torrent can finish only from what the first execution
  // left behind.
  ASSERT_TRUE(leecher.WaitForStatus(second.handle, finished));
  EXPECT_TRUE(verificationResult(second.registration));
  // The counter belongs to the session and keeps the first run's hashes, so it is compared with
  // the earlier reading and not with zero.
  EXPECT_EQ(leecher.Counter("disk.num_blocks_hashed"), hashed_before);
  EXPECT_EQ(second.handle.status().total_payload_download, 0);
  drop(leecher, second);
  expectFinalFiles(rig);
}

// Covers every TEST_P of the fixture, including the one further down, because gtest combines tests
// and parameters at start-up. The plain TESTs run once, with the flavor they name.
INSTANTIATE_TEST_SUITE_P(Flavors, SessionDownload, ::testing::Values(Flavor::kV1, Flavor::kV2, Flavor::kHybrid),
                         [](const auto& p) { return flavorName(p.param); });

TEST(SessionDownload, DataWithoutACheckpointIsCheckedAndOnlyTheCorruptPieceDownloadsAgain) {
  TaskRig rig(sessionThreeFiles(Flavor::kHybrid));
  // Puts complete files under their final names but no checkpoint, so the storage has data it
  // can't take on trust.
  rig.CopyContentToSaveRoot();
  // One byte in the middle of c.bin, in a full piece.
  int c_index = -1;
  for (const File& f : rig.task().Files) {
    if (f.SourcePath.ends_with("c.bin")) c_index = f.Index;
  }
  ASSERT_GE(c_index, 0);
  const int64_t c_offset = rig.info().orig_files().file_offset(lt::file_index_t(c_index));
  const int64_t bad = 40000;
  // In the hybrid, a.bin takes 5 pieces and b.bin 4, so c.bin starts at 9 * 32768 = 294912. Adding
  // 40000 gives 334912, and dividing by 32768 gives piece 10.
  const int bad_piece = static_cast<int>((c_offset + bad) / rig.info().piece_length());
  {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(rig.FinalPath(c_index), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(bad);
    // The complement of a byte always differs from it, so the piece is certain to fail its hash.
    f.put(static_cast<char>(~rig.FileBytes(c_index)[static_cast<size_t>(bad)]));
  }
  LoopbackSession seeder("127.0.0.4");
  testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  auto registry = TaskStorageRegistry::Create();
  LoopbackSession leecher("127.0.0.5", TaskDiskIOConstructor({registry, nullptr}));

  Execution e = start(leecher, *registry, rig);
  ASSERT_TRUE(e.registration);
  EXPECT_EQ(e.registration->InitialVerificationSkipReason(), SkipReason::kNone);
  e.handle.connect_peer(seeder.Endpoint());
  ASSERT_TRUE(leecher.WaitForStatus(e.handle, finished));
  EXPECT_TRUE(verificationResult(e.registration));
  const lt::torrent_status st = e.handle.status();
  // Exactly one piece's worth of payload: the check accepted the other pieces from disk.
  EXPECT_EQ(st.total_payload_download, rig.info().piece_size(lt::piece_index_t(bad_piece)));
  EXPECT_GT(leecher.Counter("disk.num_blocks_hashed"), 0);
  // The bad byte was found by the local check, so no peer may be blamed for it.
  EXPECT_EQ(leecher.PeerBans(), 0);
  drop(leecher, e);
  expectFinalFiles(rig);
  EXPECT_TRUE(fs::exists(rig.ResumePath()));
}

// A peer that serves one wrong byte: its piece fails the hash, libtorrent
// clears it in the store and bans the peer, and the piece comes again from
// an honest seeder, passes, and completes its file.
TEST_P(SessionDownload, APieceFromABadPeerIsClearedAndFetchedAgain) {
  TorrentRecipe recipe = sessionThreeFiles(GetParam());
  TaskRig rig(recipe);
  const lt::file_storage& files = rig.info().orig_files();
  const int a_index = 0;
  // The index is fixed at 0, and this stops the test if the recipe's file order ever changes.
  ASSERT_EQ(files.file_path(lt::file_index_t(a_index)), "content/a.bin");
  const int64_t bad = 70000;
  // a.bin starts at offset 0 in every flavor, so 70000 / 32768 gives piece 2, which lies wholly
  // inside the file's 150000 bytes.
  const int bad_piece = static_cast<int>((files.file_offset(lt::file_index_t(a_index)) + bad) / rig.info().piece_length());
  qorv::testing::TempDir liar_dir;
  // The liar corrupts its own copy, so the honest seeder and the expected bytes stay intact.
  fs::copy(rig.torrent().save_dir, liar_dir.path(), fs::copy_options::recursive);
  {
    std::fstream f(liar_dir.File("content/a.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(bad);
    f.put(static_cast<char>(~rig.FileBytes(a_index)[static_cast<size_t>(bad)]));
  }
  // Without hash checks its seed mode serves the bytes as they are.
  LoopbackSession liar("127.0.0.10", {}, [](lt::settings_pack& s) {
    s.set_bool(lt::settings_pack::disable_hash_checks, true);
  });
  testing::AddSeed(liar, rig.torrent().info, liar_dir.path());
  LoopbackSession honest("127.0.0.11");
  testing::AddSeed(honest, rig.torrent().info, rig.torrent().save_dir);
  auto registry = TaskStorageRegistry::Create();
  LoopbackSession leecher("127.0.0.12", TaskDiskIOConstructor({registry, nullptr}));

  Execution e = start(leecher, *registry, rig);
  ASSERT_TRUE(e.registration);
  // Only the liar is connected until the hash failure is seen, so the bad piece can have come from
  // nobody else.
  e.handle.connect_peer(liar.Endpoint());
  ASSERT_TRUE(leecher.WaitFor([](const lt::alert& a) { return lt::alert_cast<lt::hash_failed_alert>(&a) != nullptr; }))
      << describe(e.handle);
  EXPECT_FALSE(e.registration->Store()->CompletedHint(bad_piece));
  e.handle.connect_peer(honest.Endpoint());
  ASSERT_TRUE(leecher.WaitForStatus(e.handle, finished)) << describe(e.handle);
  EXPECT_GE(leecher.PeerBans(), 1);
  EXPECT_TRUE(leecher.FileErrors().empty());
  EXPECT_TRUE(verificationResult(e.registration));
  // libtorrent may call the torrent finished while the mark of its last
  // piece is still queued on the strand; the detach waits for it.
  drop(leecher, e);
  EXPECT_TRUE(e.registration->Store()->CompletedHint(bad_piece));
  expectFinalFiles(rig);
}

TEST(SessionDownload, APriorityChangeMidDownloadKeepsEveryCompletedPieceAndBansNobody) {
  TorrentRecipe recipe = sessionThreeFiles(Flavor::kV1);
  // The 800000 bytes make 49 pieces of 16384. b.bin spans 300000 to 500000, so pieces 19 to 29 are
  // its own and are not wanted until the selection changes.
  recipe.files = {{"a.bin", 300000}, {"b.bin", 200000}, {"c.bin", 300000}};
  recipe.piece_length = 16384;
  TaskRig rig(recipe, {"normal", "skip", "normal"});
  LoopbackSession seeder("127.0.0.6");
  lt::torrent_handle seed = testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  seed.set_upload_limit(1 << 20);  // so that the change lands mid-download
  auto registry = TaskStorageRegistry::Create();
  LoopbackSession leecher("127.0.0.7", TaskDiskIOConstructor({registry, nullptr}));

  Execution e = start(leecher, *registry, rig);
  ASSERT_TRUE(e.registration);
  e.handle.connect_peer(seeder.Endpoint());
  ASSERT_TRUE(leecher.WaitForStatus(e.handle, [](const lt::torrent_status& s) { return s.num_pieces >= 6; }));

  const lt::typed_bitfield<lt::piece_index_t> before = e.handle.status().pieces;
  std::vector<std::string> all;
  for (const File& f : rig.task().Files) all.emplace_back(f.Padding ? kPrioritySkip : kPriorityNormal);
  // The storage learns the new selection before libtorrent does. In the other order, libtorrent
  // could request pieces of b.bin while the storage still cancels writes to them.
  ASSERT_TRUE(e.registration->UpdatePriorities(all));
  e.handle.prioritize_files(e.registration->FilePriorities());
  // prioritize_files is asynchronous, and the alert shows that the change has been applied before
  // the second snapshot is taken.
  ASSERT_TRUE(leecher.WaitFor([](const lt::alert& a) { return lt::alert_cast<lt::file_prio_alert>(&a) != nullptr; }));
  const lt::typed_bitfield<lt::piece_index_t> after = e.handle.status().pieces;
  for (lt::piece_index_t p(0); p < before.end_index(); ++p) {
    // Only pieces held before the change are compared, since others may have arrived in between.
    if (!before.get_bit(p)) continue;
    EXPECT_TRUE(after.get_bit(p)) << "piece " << static_cast<int>(p);
    EXPECT_TRUE(e.registration->Store()->CompletedHint(static_cast<int>(p))) << "piece " << static_cast<int>(p);
  }

  // With all files selected the whole torrent is required, so the wait is for seeding.
  ASSERT_TRUE(leecher.WaitForStatus(e.handle, [](const lt::torrent_status& s) { return s.is_seeding; }));
  EXPECT_EQ(leecher.HashFailures(), 0);
  EXPECT_EQ(leecher.PeerBans(), 0);
  EXPECT_TRUE(leecher.FileErrors().empty());
  drop(leecher, e);
  // expectFinalFiles would expect b.bin to be absent if it were still marked as skipped here.
  for (File& f : rig.task().Files) f.Priority = f.Padding ? std::string(kPrioritySkip) : std::string(kPriorityNormal);
  expectFinalFiles(rig);
}

TEST(SessionDownload, RemovalMidDownloadDetachesBeforeTheStorageClosesAndTheNextRunResumes) {
  TorrentRecipe recipe = sessionThreeFiles(Flavor::kHybrid);
  recipe.files = {{"a.bin", 300000}, {"b.bin", 300000}};
  TaskRig rig(recipe);
  LoopbackSession seeder("127.0.0.8");
  lt::torrent_handle seed = testing::AddSeed(seeder, rig.torrent().info, rig.torrent().save_dir);
  // At 1 MiB per second the roughly 600000 bytes take over half a second, which leaves time to
  // remove the torrent after four pieces.
  seed.set_upload_limit(1 << 20);
  auto registry = TaskStorageRegistry::Create();
  LoopbackSession leecher("127.0.0.9", TaskDiskIOConstructor({registry, nullptr}));

  Execution first = start(leecher, *registry, rig);
  ASSERT_TRUE(first.registration);
  first.handle.connect_peer(seeder.Endpoint());
  ASSERT_TRUE(leecher.WaitForStatus(first.handle, [](const lt::torrent_status& s) { return s.num_pieces >= 4; }));
  // Writes and hashes are in flight: the storage closes only after the
  // detach, with no failure.
  drop(leecher, first);
  // The entry is gone although first still holds the registration, so the same task can be
  // registered again below.
  EXPECT_EQ(registry->Size(), 0u);
  // Zero lifts the limit, so the second run isn't slowed.
  seed.set_upload_limit(0);

  Execution second = start(leecher, *registry, rig);
  ASSERT_TRUE(second.registration);
  EXPECT_EQ(second.registration->InitialVerificationSkipReason(), SkipReason::kTrustedResume);
  second.handle.connect_peer(seeder.Endpoint());
  ASSERT_TRUE(leecher.WaitForStatus(second.handle, finished));
  EXPECT_LT(second.handle.status().total_payload_download, rig.info().total_size());
  drop(leecher, second);
  expectFinalFiles(rig);
}

}  // namespace
}  // namespace qorv::torrent
