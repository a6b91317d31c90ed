// The disk back-end's ordering and life cycle: the check status from the
// storage's open, the exclusive strand behind earlier jobs, the write
// queue, the file selection, the detach and abandon waits, and abort.

#include "torrent/engine/task_disk_io.h"

#include <filesystem>

#include <boost/asio/error.hpp>
#include <libtorrent/disk_observer.hpp>
#include <gtest/gtest.h>

#include "base/context.h"
#include "disk_io_rig.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

using testing::BoundTask;
using testing::DiskIORig;
using testing::Flavor;
using testing::RenameGate;
using testing::TaskRig;
using testing::TorrentRecipe;
namespace fs = std::filesystem;

// One single-piece file first, so that marking piece 0 complete promotes a
// file (and holds the store's exclusive lock in a RenameGate).
TorrentRecipe gatedRecipe() {
  // The 76384 bytes make five pieces: a.bin is exactly piece 0, and b.bin covers pieces 1 to 4,
  // the last of them only 10848 bytes. Pieces 1 to 3 are thus full 16 KiB blocks that lie wholly
  // in b.bin, which the tests below rely on.
  TorrentRecipe r;
  r.flavor = Flavor::kV1;
  r.files = {{"a.bin", 16384}, {"b.bin", 60000}};
  r.piece_length = 16384;
  return r;
}

// Writes piece 0 and reports it passed, which promotes a.bin.
void passPieceZero(DiskIORig& disk, const TaskRig& rig, const BoundTask& bound) {
  // The write has finished when this returns, but OnPiecePass only queues the mark. A caller that
  // needs the promotion must wait for it, through a later strand job or through the gate's
  // WaitEntered.
  ASSERT_FALSE(disk.WritePiece(bound.index, 0, rig.PieceBytes(0)));
  bound.registration->OnPiecePass(lt::piece_index_t(0));
}

// What the save root holds before the storage under test is opened.
enum class OnDisk { kNothing, kContentWithoutCheckpoint, kTrustedCheckpoint };

// One starting state, with the check status and skip reason that must follow from it.
struct CheckCase {
  const char* name;
  OnDisk on_disk;
  lt::status_t status;
  SkipReason skip;
};

class CheckStatus : public ::testing::TestWithParam<CheckCase> {};

// Prepares the disk, binds the storage and asks for the check, then looks at the parameters a
// torrent would be added with and at the end of the verification. Status and add parameters have
// to agree: if pieces were claimed without a trusted checkpoint, unverified data would count as
// downloaded.
TEST_P(CheckStatus, FollowsTheStoragesOpen) {
  TaskRig rig(gatedRecipe());
  if (GetParam().on_disk == OnDisk::kContentWithoutCheckpoint) rig.CopyContentToSaveRoot();
  if (GetParam().on_disk == OnDisk::kTrustedCheckpoint) {
    // A first storage downloads the whole torrent and is closed before Bind opens another on the
    // same directory, which then finds finished files with their checkpoint. The store is used
    // only before that Close.
    auto first = rig.NewStorage();
    auto store = first->Open(Context::Background(), &rig.info());
    ASSERT_TRUE(store);
    rig.DownloadAll(**store);
    ASSERT_TRUE(first->Close());
  }
  DiskIORig disk;
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);
  EXPECT_EQ(bound.registration->InitialVerificationSkipReason(), GetParam().skip);
  EXPECT_EQ(disk.Check(bound.index).first, GetParam().status);

  lt::add_torrent_params params;
  ApplyStorageToAddParams(bound.registration, params);
  const bool trusted = GetParam().on_disk == OnDisk::kTrustedCheckpoint;
  // Only a trusted checkpoint may announce pieces up front; in the other cases the bit field stays
  // empty and libtorrent relies on the check status.
  EXPECT_EQ(params.have_pieces.size(), trusted ? rig.info().num_pieces() : 0);
  if (trusted) {
    EXPECT_TRUE(params.have_pieces.all_set());
  }
  EXPECT_EQ(params.save_path, rig.save_root());
  // With duplicate_is_error, adding a torrent twice fails instead of handing back the existing
  // one. Seed mode must stay off, as libtorrent would then assume complete files and hash pieces
  // only when they are asked for.
  EXPECT_TRUE(params.flags & lt::torrent_flags::duplicate_is_error);
  EXPECT_FALSE(params.flags & lt::torrent_flags::seed_mode);
  EXPECT_EQ(params.extensions.size(), 1u);

  // Nothing was owed or everything is re-hashed: either way the end of the
  // check resolves the verification.
  bound.registration->OnFilesChecked();
  auto verified = bound.registration->VerificationDone();
  // The future is polled with a zero wait inside RunUntil, not blocked on, so that the rig can go
  // on running handlers meanwhile.
  ASSERT_TRUE(disk.RunUntil([&] { return verified.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(verified.get());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckStatus,
    ::testing::Values(CheckCase{"NoData", OnDisk::kNothing, lt::status_t::no_error, SkipReason::kNoDataOnDisk},
                      CheckCase{"DataWithoutCheckpoint", OnDisk::kContentWithoutCheckpoint,
                                lt::status_t::need_full_check, SkipReason::kNone},
                      CheckCase{"TrustedCheckpoint", OnDisk::kTrustedCheckpoint, lt::status_t::no_error,
                                SkipReason::kTrustedResume}),
    [](const auto& p) { return std::string(p.param.name); });

// The first check finds no data and passes. By the second one a.bin has been completed and
// promoted, and that result must be given up: the mark is cleared and the file goes back to its
// .part name until it is hashed again.
TEST(TaskDiskIOLifecycle, ASecondCheckStartsTheVerificationOver) {
  TaskRig rig(gatedRecipe());
  DiskIORig disk;
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);
  EXPECT_EQ(disk.Check(bound.index).first, lt::status_t::no_error);
  passPieceZero(disk, rig, bound);
  // Without this wait the promotion might still be pending, and both the next line and the second
  // check would race with it.
  disk.Stop(bound.index);  // behind the mark
  ASSERT_TRUE(fs::exists(rig.FinalPath(0)));

  EXPECT_EQ(disk.Check(bound.index).first, lt::status_t::need_full_check);
  EXPECT_FALSE(bound.registration->Store()->CompletedHint(0));
  EXPECT_TRUE(fs::exists(rig.FinalPath(0) + ".part"));
  EXPECT_FALSE(fs::exists(rig.FinalPath(0)));
}

// Clear and stop are barriers. Eight writes come before the clear and eight hashes between the
// clear and the stop, on several threads, so without the strand's ordering a barrier could run
// before some of them had finished.
TEST(TaskDiskIOLifecycle, ClearAndStopRunAfterEveryEarlierJob) {
  TorrentRecipe r = gatedRecipe();
  r.files = {{"a.bin", 16384 * 8}};
  TaskRig rig(r);
  lt::settings_pack settings;
  settings.set_int(lt::settings_pack::aio_threads, 8);
  DiskIORig disk(settings);
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);

  // The -1 tells a barrier that never ran from one that ran before any write had finished.
  int writes_done = 0, writes_at_clear = -1;
  for (int p = 0; p < 8; ++p) {
    // This buffer dies at the end of the iteration while its write may still be queued, so
    // async_write must have taken its own copy by the time it returns.
    const std::string bytes = rig.PieceBytes(p);
    (void)disk.disk().async_write(bound.index, lt::peer_request{lt::piece_index_t(p), 0, 16384}, bytes.data(), nullptr,
                                  [&](const lt::storage_error& e) {
                                    EXPECT_FALSE(e);
                                    ++writes_done;
                                  });
  }
  bool cleared = false;
  disk.disk().async_clear_piece(bound.index, lt::piece_index_t(7), [&](lt::piece_index_t) {
    // Takes the count at the moment the clear answers; reading it after RunUntil would also count
    // writes that finished later.
    writes_at_clear = writes_done;
    cleared = true;
  });
  int hashes_done = 0, hashes_at_stop = -1;
  for (int p = 0; p < 8; ++p) {
    disk.disk().async_hash(bound.index, lt::piece_index_t(p), {}, lt::disk_interface::v1_hash,
                           [&](lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&) { ++hashes_done; });
  }
  bool stopped = false;
  disk.disk().async_stop_torrent(bound.index, [&] {
    hashes_at_stop = hashes_done;
    stopped = true;
  });
  ASSERT_TRUE(disk.RunUntil([&] { return cleared && stopped; }));
  EXPECT_EQ(writes_at_clear, 8);
  EXPECT_EQ(hashes_at_stop, 8);
}

TEST(TaskDiskIOLifecycle, AHashWaitsForTheWritesOfItsPieceStillQueued) {
  // libtorrent asks for the hash as soon as the last block is handed over.
  TorrentRecipe r = gatedRecipe();
  r.files = {{"a.bin", 65536 * 8}};
  r.piece_length = 65536;
  TaskRig rig(r);
  // Writes and hashes get their own pools, so a hash worker may be free while the blocks of its
  // piece are still waiting for a write thread.
  lt::settings_pack settings;
  settings.set_int(lt::settings_pack::aio_threads, 8);
  settings.set_int(lt::settings_pack::hashing_threads, 4);
  DiskIORig disk(settings);
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);

  std::vector<lt::sha1_hash> hashes(8);
  int hashed = 0;
  for (int p = 0; p < 8; ++p) {
    const std::string bytes = rig.PieceBytes(p);
    // Each 64 KiB piece goes out as four 16 KiB blocks with its hash requested right behind them.
    // A hash that overlooked even one queued block would not match the torrent's.
    for (int off = 0; off < 65536; off += 16384) {
      (void)disk.disk().async_write(bound.index, lt::peer_request{lt::piece_index_t(p), off, 16384},
                                    bytes.data() + off, nullptr, [](const lt::storage_error& e) { EXPECT_FALSE(e); });
    }
    disk.disk().async_hash(bound.index, lt::piece_index_t(p), {}, lt::disk_interface::v1_hash,
                           [&](lt::piece_index_t piece, const lt::sha1_hash& h, const lt::storage_error& e) {
                             EXPECT_FALSE(e);
                             // Pieces may be hashed in any order, so the result is filed under its
                             // piece index and not appended.
                             hashes[static_cast<size_t>(static_cast<int>(piece))] = h;
                             ++hashed;
                           });
  }
  ASSERT_TRUE(disk.RunUntil([&] { return hashed == 8; }));
  for (int p = 0; p < 8; ++p) EXPECT_EQ(hashes[static_cast<size_t>(p)], rig.info().hash_for_piece(lt::piece_index_t(p))) << p;
}

// Counts how often the back-end reports that its write queue has room again.
struct CountingObserver final : lt::disk_observer {
  void on_disk() override { ++calls; }
  int calls = 0;
};

TEST(TaskDiskIOLifecycle, AFullWriteQueueWakesItsObserversOnceItDrains) {
  TaskRig rig(gatedRecipe());
  lt::settings_pack settings;
  // The limit is two blocks. The first write brings the queue to 16384 bytes and the second to
  // exactly 32768, which is not yet full; the third goes past it, so only that call returns true.
  settings.set_int(lt::settings_pack::max_queued_disk_bytes, 2 * 16384);
  DiskIORig disk(settings);
  RenameGate gate;
  TaskStorageOptions gated;
  gated.rename_file = gate.Hook();
  auto bound = disk.Bind(rig, gated);
  ASSERT_TRUE(bound.registration);
  passPieceZero(disk, rig, bound);
  ASSERT_TRUE(gate.WaitEntered());  // the store is locked: writes queue up

  auto observer = std::make_shared<CountingObserver>();
  std::vector<bool> full;
  int done = 0;
  for (int p = 1; p <= 3; ++p) {
    const std::string bytes = rig.PieceBytes(p).substr(0, 16384);
    full.push_back(disk.disk().async_write(bound.index, lt::peer_request{lt::piece_index_t(p), 0, 16384},
                                           bytes.data(), observer, [&](const lt::storage_error&) { ++done; }));
  }
  EXPECT_EQ(full, (std::vector<bool>{false, false, true}));
  // Lets handlers that are already due run, so that a wake-up sent too early would be counted
  // here.
  disk.Poll();
  EXPECT_EQ(observer->calls, 0) << "nothing has drained yet";

  gate.Open();
  ASSERT_TRUE(disk.RunUntil([&] { return done == 3 && observer->calls > 0; }));
  // The same observer came with three writes, but one drained queue must wake it once.
  EXPECT_EQ(observer->calls, 1);
}

TEST(TaskDiskIOLifecycle, SelectionChangesGoThroughTheStrandAndAFailureKeepsTheOldPriorities) {
  TaskRig rig(gatedRecipe());
  DiskIORig disk;
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);
  const std::vector<lt::download_priority_t> skip_b{lt::default_priority, lt::dont_download};
  auto changed = disk.SetPriorities(bound.index, skip_b);
  EXPECT_FALSE(changed.first);
  EXPECT_EQ(changed.second, skip_b);
  EXPECT_FALSE(bound.registration->Layout()[1].selected);
  // Piece 2 lies wholly in b.bin, so skipping that file must deselect it; a piece shared with a
  // wanted file would not show this.
  EXPECT_FALSE(bound.registration->Store()->PieceSelected(2));

  // The engine's own change: applied behind the strand, visible at once.
  ASSERT_TRUE(bound.registration->UpdatePriorities({"normal", "high"}));
  EXPECT_TRUE(bound.registration->Store()->PieceSelected(2));
  EXPECT_EQ(bound.registration->FilePriorities(),
            (std::vector<lt::download_priority_t>{lt::default_priority, lt::top_priority}));

  // Closing the storage makes the next change fail. The error names file 1, the file in which the
  // request differs from the priorities now in force.
  ASSERT_TRUE(bound.storage->Close());
  auto refused = disk.SetPriorities(bound.index, skip_b);
  EXPECT_EQ(refused.first.ec.category(), BtStorageCategory());
  EXPECT_EQ(refused.first.file(), lt::file_index_t(1));
  EXPECT_EQ(refused.second, skip_b) << "libtorrent's last accepted priorities";
}

// The gate stops the mark of piece 0 in its rename, and a clear is queued behind it before the
// torrent is removed. Detaching must wait for the mark, since that job still uses the store, while
// the clear must be answered without running. Opening the gate is what lets the strand drain.
TEST(TaskDiskIOLifecycle, RemovalDetachesOnlyAfterTheRunningJobAndAbortsTheQueuedOnes) {
  TaskRig rig(gatedRecipe());
  DiskIORig disk;
  RenameGate gate;
  TaskStorageOptions gated;
  gated.rename_file = gate.Hook();
  auto bound = disk.Bind(rig, gated);
  ASSERT_TRUE(bound.registration);
  passPieceZero(disk, rig, bound);
  ASSERT_TRUE(gate.WaitEntered());
  bool cleared = false;
  disk.disk().async_clear_piece(bound.index, lt::piece_index_t(0), [&](lt::piece_index_t) { cleared = true; });

  disk.Remove(bound.index);
  EXPECT_TRUE(bound.torrent.expired()) << "libtorrent's torrent is let go at once";
  auto detached = bound.registration->Detached();
  EXPECT_EQ(detached.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a mark is still running";
  // The registration has to stay findable while a job is running, or the same task could be
  // registered again over files still in use.
  EXPECT_TRUE(disk.registry()->Find(bound.registration->Key()));

  gate.Open();
  // An aborted job still calls its handler; a dropped one would leave libtorrent waiting for an
  // answer.
  ASSERT_TRUE(disk.RunUntil([&] { return cleared; }));
  EXPECT_EQ(detached.wait_for(testing::kDiskWait), std::future_status::ready);
  // Had the clear run, it would have taken back the completion of piece 0 that the mark had just
  // recorded.
  EXPECT_TRUE(bound.registration->Store()->CompletedHint(0)) << "the queued clear never touched the store";
  EXPECT_TRUE(fs::exists(rig.FinalPath(0)));
  EXPECT_FALSE(bound.registration->Bound());
  EXPECT_FALSE(disk.registry()->Find(bound.registration->Key())) << "a drained registration leaves the registry";
  // Detaching resolves the verification with false, so that code waiting on the future is not left
  // hanging when OnFilesChecked never comes.
  auto verified = bound.registration->VerificationDone();
  ASSERT_EQ(verified.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(verified.get()) << "the check never ended";
  EXPECT_TRUE(bound.storage->Close());
}

// Covers a wait that runs out while a job is stuck. The timeout itself abandons the registration:
// its key is freed at once, and jobs that have not started are answered as aborted from then on.
// The mark already inside the store is left to finish.
TEST(TaskDiskIOLifecycle, AnAbandonedStorageAnswersLaterJobsWithoutTheStore) {
  TaskRig rig(gatedRecipe());
  DiskIORig disk;
  RenameGate gate;
  TaskStorageOptions gated;
  gated.rename_file = gate.Hook();
  auto bound = disk.Bind(rig, gated);
  ASSERT_TRUE(bound.registration);
  passPieceZero(disk, rig, bound);
  ASSERT_TRUE(gate.WaitEntered());
  bool cleared = false;
  disk.disk().async_clear_piece(bound.index, lt::piece_index_t(0), [&](lt::piece_index_t) { cleared = true; });

  // The gate is still closed, so 20 ms cannot be enough and the wait must return false.
  EXPECT_FALSE(bound.registration->WaitDetached(std::chrono::milliseconds(20)));
  EXPECT_FALSE(disk.registry()->Find(bound.registration->Key())) << "the task may register its next execution";
  gate.Open();
  ASSERT_TRUE(disk.RunUntil([&] { return cleared; }));
  EXPECT_TRUE(bound.registration->Store()->CompletedHint(0));
  // libtorrent still has the torrent here and may go on sending jobs; writes and reads alike get
  // operation_aborted.
  EXPECT_EQ(disk.Write(bound.index, 1, 0, rig.PieceBytes(1).substr(0, 16384)).ec, boost::asio::error::operation_aborted);
  EXPECT_EQ(disk.Read(bound.index, 0, 0, 16384).error.ec, boost::asio::error::operation_aborted);

  disk.Remove(bound.index);
  // Abandoning does not end the detaching: once libtorrent removes the torrent, a second wait
  // succeeds.
  EXPECT_TRUE(bound.registration->WaitDetached(testing::kDiskWait));
}

// Here the storage is registered but no torrent is opened on it, so there is no strand to drain
// and the wait succeeds straight away. That wait also withdraws the registration, so a torrent
// opened afterwards under the same save path finds nothing to claim.
TEST(TaskDiskIOLifecycle, ARegistrationNoSessionOpenedDetachesAtOnceAndIsNeverClaimedLater) {
  TaskRig rig(gatedRecipe());
  DiskIORig disk;
  std::shared_ptr<TaskStorage> storage = rig.NewStorage();
  ASSERT_TRUE(storage->Open(Context::Background(), &rig.info()));
  auto reg = disk.registry()->Register(rig.task(), storage, rig.torrent().info);
  ASSERT_TRUE(reg);

  EXPECT_TRUE((*reg)->WaitDetached(testing::kDiskWait));
  EXPECT_EQ(disk.registry()->Size(), 0u);
  // A torrent that shows up late gets no access to the storage.
  const lt::storage_index_t late = disk.Open(rig.info(), (*reg)->SavePath(), (*reg)->FilePriorities());
  // The late torrent does get a storage index, but writing through it is refused, and the check
  // below makes sure that no .part file appeared either.
  EXPECT_EQ(disk.Write(late, 0, 0, rig.PieceBytes(0)).ec, MakeBtStorageError(BtStorageErrc::kMetadataWriteRefused));
  EXPECT_FALSE(fs::exists(rig.FinalPath(0) + ".part"));
  EXPECT_TRUE(storage->Close());
}

// One hash worker and a locked store keep three hashes from finishing while the back-end is
// aborted. The abort does not wait: a waiting one could block on the hash held by the gate, which
// this same thread opens only later.
TEST(TaskDiskIOLifecycle, AbortCancelsQueuedHashesAndRefusesNewJobs) {
  TaskRig rig(gatedRecipe());
  lt::settings_pack settings;
  settings.set_int(lt::settings_pack::hashing_threads, 1);
  DiskIORig disk(settings);
  RenameGate gate;
  TaskStorageOptions gated;
  gated.rename_file = gate.Hook();
  auto bound = disk.Bind(rig, gated);
  ASSERT_TRUE(bound.registration);
  passPieceZero(disk, rig, bound);
  ASSERT_TRUE(gate.WaitEntered());

  std::vector<lt::error_code> hashed;
  for (int p = 1; p <= 3; ++p) {
    disk.disk().async_hash(bound.index, lt::piece_index_t(p), {}, lt::disk_interface::v1_hash,
                           [&](lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error& e) {
                             hashed.push_back(e.ec);
                           });
  }
  // The one hash worker has taken the first job (or is about to); the
  // store's lock holds it either way.
  disk.disk().abort(/*wait=*/false);
  // At least two hashes must be answered while the gate is still closed, which shows that
  // cancelling queued jobs does not depend on the running one.
  ASSERT_TRUE(disk.RunUntil([&] { return hashed.size() >= 2; }));
  EXPECT_EQ(disk.Write(bound.index, 1, 0, rig.PieceBytes(1).substr(0, 16384)).ec, boost::asio::error::operation_aborted);

  gate.Open();
  ASSERT_TRUE(disk.RunUntil([&] { return hashed.size() == 3; }));
  const auto aborted = std::count(hashed.begin(), hashed.end(), boost::asio::error::operation_aborted);
  EXPECT_GE(aborted, 2) << "queued hashes are aborted";
  // If the worker had not yet taken the first hash, all three are aborted. Otherwise that hash was
  // held by the store's lock until the gate opened, so it answers last and without an error.
  if (aborted == 2) {
    EXPECT_FALSE(hashed.back()) << "a hash already running finishes";
  }
}

}  // namespace
}  // namespace qorv::torrent
