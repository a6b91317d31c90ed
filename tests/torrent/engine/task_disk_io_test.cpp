// The disk back-end driven directly, as libtorrent's network thread drives
// it: pieces through the task storage with libtorrent's own hashes, the
// selection, the metadata-only and refused slots, the check status.

#include "torrent/engine/task_disk_io.h"

#include <filesystem>

#include <boost/asio/error.hpp>
#include <libtorrent/session_handle.hpp>
#include <gtest/gtest.h>

#include "base/context.h"
#include "disk_io_rig.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

using testing::DiskIORig;
using testing::Flavor;
using testing::TaskRig;
using testing::TorrentRecipe;
namespace fs = std::filesystem;

// Drives the disk back-end job by job, without a session, and checks both the results and the
// files left on disk. DiskIORig wraps the calls: Bind opens a slot tied to a rig's registered
// storage, while Open on its own also lets a test present an unregistered, mismatched or duplicate
// torrent. Every later job names its slot by storage index, and an error that converts to false
// means success. The recipe made here has 16384-byte pieces, one libtorrent block each, and sizes
// that leave file ends inside pieces.
TorrentRecipe threeFiles(Flavor flavor, int64_t middle = 20000) {
  TorrentRecipe r;
  r.flavor = flavor;
  r.files = {{"a.bin", 40000}, {"b.bin", middle}, {"c.bin", 30000}};
  r.piece_length = 16384;
  return r;
}

// These two decide which hashes are requested and compared: a hybrid has both, the other flavors
// one each.
bool hasV1(const lt::torrent_info& info) { return info.info_hashes().has_v1(); }
bool hasV2(const lt::torrent_info& info) { return info.info_hashes().has_v2(); }

class PieceRoundTrip : public ::testing::TestWithParam<Flavor> {};

TEST_P(PieceRoundTrip, WrittenPiecesHashAsLibtorrentExpectsAndReadBack) {
  TaskRig rig(threeFiles(GetParam()));
  DiskIORig disk;
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);
  const lt::torrent_info& info = rig.info();

  // Nothing written yet: the piece hashes as zeros, without an error.
  auto unwritten = disk.Hash(bound.index, info, 0, hasV1(info), hasV2(info));
  EXPECT_FALSE(unwritten.error) << unwritten.error.ec.message();
  // A v2-only torrent has no v1 piece hash to compare with.
  if (hasV1(info)) {
    EXPECT_NE(unwritten.v1, info.hash_for_piece(lt::piece_index_t(0)));
  }

  // All pieces are written before any is hashed. In v1 a piece can cross files: piece 2 holds the
  // last 7232 bytes of a.bin and the first 9152 of b.bin.
  for (int p = 0; p < info.num_pieces(); ++p) {
    ASSERT_FALSE(disk.WritePiece(bound.index, p, rig.PieceBytes(p))) << "piece " << p;
  }
  for (int p = 0; p < info.num_pieces(); ++p) {
    SCOPED_TRACE("piece " + std::to_string(p));
    auto h = disk.Hash(bound.index, info, p, hasV1(info), hasV2(info));
    ASSERT_FALSE(h.error) << h.error.ec.message();
    if (hasV1(info)) {
      EXPECT_EQ(h.v1, info.hash_for_piece(lt::piece_index_t(p)));
    }
    if (hasV2(info)) {
      // The v2 side yields one hash per block, not a single piece hash, so the whole list is
      // compared.
      EXPECT_EQ(h.v2, testing::ExpectedBlockHashes(rig, p));
      auto block = disk.HashBlock(bound.index, p, 0);
      ASSERT_FALSE(block.second);
      EXPECT_EQ(block.first, testing::ExpectedBlockHashes(rig, p).front());
    }
    const std::string expected = rig.PieceBytes(p);
    // v2 data stops at the end of the file: in the hybrid, piece 2 has 40000 - 32768 = 7232 bytes
    // of a.bin, and the padding after them is not read.
    const int v2_extent = info.orig_files().piece_size2(lt::piece_index_t(p));
    // libtorrent reads blocks, and unaligned ranges within a block.
    for (int off = 0; off < v2_extent; off += lt::default_block_size) {
      const int len = std::min(lt::default_block_size, v2_extent - off);
      auto got = disk.Read(bound.index, p, off, len);
      ASSERT_FALSE(got.error) << got.error.ec.message();
      EXPECT_EQ(got.bytes, expected.substr(static_cast<size_t>(off), static_cast<size_t>(len)));
    }
    // Starts and ends off any block boundary. The shortest piece of the recipe is b.bin's
    // 3616-byte tail in v2 and hybrid, so 107 bytes are present in every piece.
    auto odd = disk.Read(bound.index, p, 7, 100);
    ASSERT_FALSE(odd.error);
    EXPECT_EQ(odd.bytes, expected.substr(7, 100));
  }
  lt::counters& c = disk.counters();
  EXPECT_GT(c[lt::counters::num_blocks_hashed], 0);
  EXPECT_GT(c[lt::counters::num_blocks_written], 0);
  EXPECT_GT(c[lt::counters::num_blocks_read], 0);
}

INSTANTIATE_TEST_SUITE_P(Flavors, PieceRoundTrip, ::testing::Values(Flavor::kV1, Flavor::kV2, Flavor::kHybrid),
                         [](const auto& p) {
                           // The suffix must be non-empty and alphanumeric for gtest; the empty
                           // return after the switch is for values outside the three cases.
                           switch (p.param) {
                             case Flavor::kV1: return std::string("V1");
                             case Flavor::kV2: return std::string("V2");
                             case Flavor::kHybrid: return std::string("Hybrid");
                           }
                           return std::string();
                         });

TEST(TaskDiskIO, WritesToPiecesOfSkippedFilesOnlyAreCancelledWithoutBlame) {
  // b.bin covers pieces 3 to 5 alone; pieces 2 and 6 it shares.
  TaskRig rig(threeFiles(Flavor::kV1, 70000), {"normal", "skip", "normal"});
  DiskIORig disk;
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);

  // Piece 4 covers bytes 65536 to 81919, wholly inside b.bin, which runs from 40000 to 110000, so
  // no selected file needs it.
  lt::storage_error refused = disk.Write(bound.index, 4, 0, rig.PieceBytes(4).substr(0, 16384));
  EXPECT_EQ(refused.ec, boost::asio::error::operation_aborted);
  EXPECT_EQ(refused.file(), lt::file_index_t(1));
  // Piece 2 also carries the end of a.bin and must be accepted, yet the part belonging to b.bin
  // must not create that file, as the next checks confirm.
  EXPECT_FALSE(disk.Write(bound.index, 2, 0, rig.PieceBytes(2).substr(0, 16384)));
  EXPECT_FALSE(fs::exists(rig.FinalPath(1)));
  EXPECT_FALSE(fs::exists(rig.FinalPath(1) + ".part"));
  EXPECT_TRUE(fs::exists(rig.FinalPath(0) + ".part"));
}

TEST(TaskDiskIO, UnregisteredTorrentsGetTheMetadataOnlyStorage) {
  TaskRig rig(threeFiles(Flavor::kHybrid));
  DiskIORig disk;
  // Nothing was registered for this torrent, so the slot falls back to the metadata-only storage.
  const lt::storage_index_t index = disk.Open(rig.info(), rig.save_root());
  const lt::error_code write_refused = MakeBtStorageError(BtStorageErrc::kMetadataWriteRefused);
  EXPECT_EQ(write_refused.message(), kMetadataOnlyWriteRefused);

  // The check succeeds so that the torrent can be added at all; it is the data jobs below that
  // fail, each with its own error.
  EXPECT_EQ(disk.Check(index).first, lt::status_t::no_error);
  EXPECT_EQ(disk.Read(index, 0, 0, 16384).error.ec, boost::asio::error::eof);
  EXPECT_EQ(disk.Write(index, 0, 0, std::string(16384, 'x')).ec, write_refused);
  EXPECT_EQ(disk.Hash(index, rig.info(), 0).error.ec, MakeBtStorageError(BtStorageErrc::kMetadataMarkRefused));
  EXPECT_FALSE(disk.SetPriorities(index, {lt::dont_download}).first);
  disk.Clear(index, 0);
  disk.Stop(index);
  // Neither the refused write nor the accepted priority change may leave anything in the save
  // root.
  EXPECT_FALSE(fs::exists(rig.save_root() + "/content"));
}

TEST(TaskDiskIO, MetadataOnlyStorageRefusesTorrentsBeyondTheLimitsAndKeepsTheLastFailure) {
  TaskRig three(threeFiles(Flavor::kV1));
  TorrentRecipe many_pieces = threeFiles(Flavor::kV1);
  // One file of exactly six pieces, 98304 bytes, breaks only the piece limit of 5. The other
  // torrent has three files against a limit of 2.
  many_pieces.files = {{"a.bin", 16384 * 6}};
  TaskRig six_pieces(many_pieces);
  MetadataLimits limits;
  limits.MaxFiles = 2;
  limits.MaxPieces = 5;
  auto metadata = std::make_shared<MetadataOnlyStorage>(limits);
  // The test keeps its own pointer to the metadata storage, because the check reports only a fatal
  // status and the detailed reason is read from ValidationError.
  DiskIORig disk({}, metadata);

  auto first = disk.Check(disk.Open(three.info(), three.save_root()));
  EXPECT_EQ(first.first, lt::status_t::fatal_disk_error);
  EXPECT_TRUE(HasErrorCode(metadata->ValidationError(), kErrMetadataLimit));
  // Saved before the second check replaces it. Both failures carry the same code, so the message
  // is what shows that the later one was kept.
  const Error files_err = metadata->ValidationError();

  auto second = disk.Check(disk.Open(six_pieces.info(), six_pieces.save_root()));
  EXPECT_EQ(second.first, lt::status_t::fatal_disk_error);
  EXPECT_TRUE(HasErrorCode(metadata->ValidationError(), kErrMetadataLimit));
  EXPECT_NE(metadata->ValidationError().Message(), files_err.Message());
}

// Each case breaks one condition of binding and leaves the other intact, so a refusal can be
// traced to that condition. The name becomes the test's suffix.
struct BindingCase {
  const char* name;
  bool other_save_path;
  bool middle_not_downloaded;  // libtorrent's priority disagrees with the selection
};

class BindingMismatch : public ::testing::TestWithParam<BindingCase> {};

TEST_P(BindingMismatch, RefusesEveryJobAndFailsTheVerification) {
  TaskRig rig(threeFiles(Flavor::kHybrid));
  DiskIORig disk;
  // The storage is opened and registered by hand instead of through Bind, so that Open below can
  // be given a path or priorities that differ from the registration's.
  auto storage = rig.NewStorage();
  ASSERT_TRUE(storage->Open(Context::Background(), &rig.info()));
  std::shared_ptr<TaskStorage> shared = std::move(storage);
  auto reg = disk.registry()->Register(rig.task(), shared, rig.torrent().info);
  ASSERT_TRUE(reg);
  std::vector<lt::download_priority_t> prio = (*reg)->FilePriorities();
  if (GetParam().middle_not_downloaded) {
    // b.bin: the hybrid's pads lie between the files.
    const lt::file_storage& files = rig.info().orig_files();
    for (lt::file_index_t i : files.file_range()) {
      // libtorrent's file index is a strong type, so it is converted to int and then to size_t to
      // index the priority vector.
      if (files.file_name(i) == "b.bin") prio[static_cast<size_t>(static_cast<int>(i))] = lt::dont_download;
    }
  }
  const std::string path = GetParam().other_save_path ? rig.save_root() + "/elsewhere" : (*reg)->SavePath();
  const lt::storage_index_t index = disk.Open(rig.info(), path, prio);

  auto check = disk.Check(index);
  EXPECT_EQ(check.first, lt::status_t::fatal_disk_error);
  EXPECT_EQ(check.second.ec.category(), BtStorageCategory());
  EXPECT_TRUE(disk.Write(index, 0, 0, rig.PieceBytes(0).substr(0, 16384)));
  auto verified = (*reg)->VerificationDone();
  // A zero wait requires the result to be there already: by the time the check has reported its
  // failure, the verification must have failed too.
  ASSERT_EQ(verified.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_FALSE(verified.get());
  // The result is read twice, which works only because the future is shared; a plain std::future
  // gives its value once.
  EXPECT_EQ(CodedErrorOf(verified.get().error())->operation, "bind_bt_storage");
  EXPECT_FALSE(fs::exists(rig.FinalPath(0) + ".part"));

  // A refused slot must still be removable, and removing it must complete the detach, or an owner
  // waiting for that before closing the storage would be stuck.
  disk.Remove(index);
  EXPECT_EQ((*reg)->Detached().wait_for(testing::kDiskWait), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Cases, BindingMismatch,
                         ::testing::Values(BindingCase{"SavePath", true, false},
                                           BindingCase{"Selection", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TaskDiskIO, ASecondTorrentOnTheSameStorageIsRefusedAndTheFirstKeepsWorking) {
  TaskRig rig(threeFiles(Flavor::kV1));
  DiskIORig disk;
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);
  // The path and priorities are exactly the bound ones, so the only ground for refusal is that the
  // storage is already taken.
  const lt::storage_index_t second = disk.Open(rig.info(), bound.registration->SavePath(),
                                               bound.registration->FilePriorities());
  EXPECT_EQ(disk.Check(second).first, lt::status_t::fatal_disk_error);
  EXPECT_TRUE(disk.Write(second, 0, 0, rig.PieceBytes(0).substr(0, 16384)));

  EXPECT_TRUE(bound.registration->Bound());
  EXPECT_FALSE(disk.Write(bound.index, 0, 0, rig.PieceBytes(0).substr(0, 16384)));
  // Removing the refused slot must not release the binding held by the first torrent.
  disk.Remove(second);
  EXPECT_TRUE(bound.registration->Bound());
}

TEST(TaskDiskIO, MovesRenamesAndDeletingTheDataAreRefused) {
  TaskRig rig(threeFiles(Flavor::kV1));
  DiskIORig disk;
  auto bound = disk.Bind(rig);
  ASSERT_TRUE(bound.registration);
  // The handlers set these by reference, so the test may not return before all four have run;
  // RunUntil at the end waits for them.
  bool moved = false, renamed = false, deleted = false, part_deleted = false;
  disk.disk().async_move_storage(bound.index, "/tmp/elsewhere", lt::move_flags_t::always_replace_files,
                                 [&](lt::status_t st, const std::string& path, const lt::storage_error& e) {
                                   EXPECT_EQ(st, lt::status_t::fatal_disk_error);
                                   // The refused move reports the unchanged save path, not the
                                   // requested one.
                                   EXPECT_EQ(path, bound.registration->SavePath());
                                   EXPECT_EQ(e.ec, boost::asio::error::operation_not_supported);
                                   moved = true;
                                 });
  disk.disk().async_rename_file(bound.index, lt::file_index_t(2), "x.bin",
                                [&](const std::string&, lt::file_index_t f, const lt::storage_error& e) {
                                  EXPECT_EQ(f, lt::file_index_t(2));
                                  EXPECT_EQ(e.file(), lt::file_index_t(2));
                                  EXPECT_TRUE(e);
                                  renamed = true;
                                });
  disk.disk().async_delete_files(bound.index, lt::session_handle::delete_files, [&](const lt::storage_error& e) {
    EXPECT_TRUE(e);
    deleted = true;
  });
  // Deleting only libtorrent's part file is accepted as a success, unlike deleting the data above.
  disk.disk().async_delete_files(bound.index, lt::session_handle::delete_partfile, [&](const lt::storage_error& e) {
    EXPECT_FALSE(e);
    part_deleted = true;
  });
  EXPECT_TRUE(disk.RunUntil([&] { return moved && renamed && deleted && part_deleted; }));
}

}  // namespace
}  // namespace qorv::torrent
