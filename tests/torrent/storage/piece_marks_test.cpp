// Marking pieces, the end of the initial verification, hashing and close.

#include <filesystem>

#include <libtorrent/hasher.hpp>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/logger.h"
#include "task_fixture.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

using testing::TaskRig;
namespace fs = std::filesystem;

// Opened tasks are taken through the life of a piece: its data is written, it is hashed through
// CopyTo, marked complete or not complete, and the store is finally reset or closed. The tests
// watch two outcomes on disk: whether the checkpoint at ResumePath exists, and whether a data file
// has its final name or the .part one. Finishing the last selected piece writes the checkpoint,
// while taking a piece back, resetting, or closing after a failed read removes it. A full check
// ends with CompleteInitialVerification, which must save the checkpoint before the check counts as
// done. The three files of this layout share pieces in the v1 flavor.
testing::TorrentRecipe layout(testing::Flavor flavor = testing::Flavor::kV1) {
  testing::TorrentRecipe r;
  r.flavor = flavor;
  r.files = {{"a.bin", 40000}, {"b.bin", 20000}, {"c.bin", 45000}};
  return r;
}

using Opened = testing::OpenedTask;

TEST(PieceMarksTest, HashCopyGivesEveryPieceAsTheTorrentHashedIt) {
  // A v1 torrent packs files end to end, so the skipped b shares pieces with its neighbours. A
  // hybrid one starts each file on a piece boundary, which leaves b's pieces without a selected
  // file.
  for (auto flavor : {testing::Flavor::kV1, testing::Flavor::kHybrid}) {
    Opened o(layout(flavor), {"normal", "skip", "normal"});
    o.rig.DownloadAll(*o.store);
    for (int p = 0; p < o.store->PieceCount(); ++p) {
      // A piece without a selected file need not have its data, so there may be nothing to hash.
      if (!o.store->PieceSelected(p)) continue;
      EXPECT_EQ(testing::HashedPiece(*o.store, p), o.rig.info().hash_for_piece(lt::piece_index_t(p)).to_string())
          << "piece " << p;
    }
    EXPECT_FALSE(fs::exists(o.rig.FinalPath(1)) || fs::exists(o.rig.FinalPath(1) + ".part"));
  }
  Opened o(layout());
  // A null target is refused with an error of its own before any bytes are handed out.
  IoResult r = o.store->CopyTo(o.store->Piece(0), nullptr);
  EXPECT_EQ(r.err.Message(), "Piece 哈希写入目标为空");
  int calls = 0;
  r = o.store->CopyTo(o.store->Piece(0), [&](std::span<const char> b) -> Result<int64_t> {
    ++calls;
    // Accepts one byte less than offered. CopyTo must treat that as a short write and stop, hence
    // exactly one call.
    return static_cast<int64_t>(b.size()) - 1;
  });
  EXPECT_EQ(r.err, ErrShortWrite);
  EXPECT_EQ(calls, 1);
}

TEST(PieceMarksTest, LastSelectedPieceWritesTheCheckpointOnce) {
  Opened o(layout(), {"normal", "skip", "normal"});
  std::vector<int> all;
  for (int p = 0; p < o.store->PieceCount(); ++p) all.push_back(p);
  const int last = all.back();
  // Holding back one piece shows that no checkpoint appears while a selected piece is still
  // missing.
  all.pop_back();
  o.rig.Download(*o.store, all);
  EXPECT_FALSE(fs::exists(o.rig.ResumePath()));
  o.rig.Download(*o.store, {last});
  ASSERT_TRUE(fs::exists(o.rig.ResumePath()));
  // With the file removed, a repeated mark that saved again would bring it back and be caught.
  fs::remove(o.rig.ResumePath());
  ASSERT_TRUE(o.store->MarkComplete(last));  // already complete: nothing happens
  EXPECT_FALSE(fs::exists(o.rig.ResumePath()));
}

TEST(PieceMarksTest, UnsavableAndUndeletableCheckpointFailsTheLastMark) {
  Opened o(layout(), {"normal", "skip", "normal"});
  // Turns the checkpoint path into a folder that is not empty, so a file can neither be saved over
  // it nor the path removed by a plain delete.
  fs::create_directories(o.rig.ResumePath() + "/block");
  LogCapture log;
  std::vector<int> all;
  for (int p = 0; p < o.store->PieceCount(); ++p) all.push_back(p);
  const int last = all.back();
  all.pop_back();
  o.rig.Download(*o.store, all);
  std::string bytes = o.rig.PieceBytes(last);
  // The last piece is written by hand, not through the rig, so that the status of MarkComplete
  // itself can be examined. Its data is on disk by then, which leaves the checkpoint as the cause
  // of the failure.
  ASSERT_TRUE(o.store->WriteAt(o.store->Piece(last), bytes, 0).ok());
  auto st = o.store->MarkComplete(last);
  ASSERT_FALSE(st);
  const CodedError* e = CodedErrorOf(st.error());
  EXPECT_EQ(e->operation, "save_complete_bt_resume_state");
  EXPECT_EQ(e->path, o.rig.ResumePath());
  EXPECT_TRUE(log.Contains("[BT Resume] 保存完整任务检查点失败，下次将完整校验: task=task-1"));
}

TEST(PieceMarksTest, NotCompleteClearsCountsDeletesTheCheckpointAndDemotes) {
  Opened o(layout(), {"normal", "skip", "normal"});
  o.rig.DownloadAll(*o.store);
  ASSERT_TRUE(fs::exists(o.rig.ResumePath()));
  ASSERT_TRUE(fs::exists(o.rig.FinalPath(2)));
  // The last piece of c lies far from a, so taking it back should demote c and leave a under its
  // final name.
  const int p = o.rig.PiecesOf(2).back();
  ASSERT_TRUE(o.store->MarkNotComplete(p));
  EXPECT_FALSE(o.store->ReportCompletion(p).complete);
  EXPECT_FALSE(o.store->CompletedHint(p));
  // All selected pieces were complete, so both the total and c's own count go from 0 to 1.
  EXPECT_EQ(o.store->SelectedRemaining(), 1);
  EXPECT_EQ(o.store->AccountingSnapshot().file_remaining[2], 1);
  EXPECT_FALSE(fs::exists(o.rig.ResumePath()));
  EXPECT_TRUE(fs::exists(o.rig.FinalPath(2) + ".part"));
  EXPECT_TRUE(fs::exists(o.rig.FinalPath(0)));  // a does not touch that piece

  // PieceCount() is the first index past the end. The report carries the error and known = false,
  // which differs from a known piece that is merely incomplete.
  CompletionReport past = o.store->ReportCompletion(o.store->PieceCount());
  EXPECT_FALSE(past.known);
  EXPECT_EQ(past.err.Message(), "分片索引越界: " + std::to_string(o.store->PieceCount()));
  EXPECT_EQ(o.store->MarkComplete(-1).error().Message(), "分片索引越界: -1");
}

TEST(PieceMarksTest, InitialVerificationEndsOnceItIsSaved) {
  {
    Opened fresh(layout());
    ASSERT_TRUE(fresh.storage->CompleteInitialVerification());  // nothing owed
    EXPECT_FALSE(fs::exists(fresh.rig.ResumePath()));
  }
  TaskRig rig(layout(), {"normal", "skip", "normal"});
  // The data is in place but no checkpoint is, so opening cannot take the pieces as complete and a
  // full check is owed.
  rig.CopyContentToSaveRoot();
  auto storage = rig.NewStorage();
  auto store = *storage->Open(Context::Background(), &rig.info());
  ASSERT_TRUE(store->VerificationPending());
  for (int p = 0; p < store->PieceCount(); ++p) {
    // Does the check by hand: hash what is on disk and mark just the pieces whose hash matches the
    // torrent.
    if (testing::HashedPiece(*store, p) == rig.info().hash_for_piece(lt::piece_index_t(p)).to_string()) {
      ASSERT_TRUE(store->MarkComplete(p));
    }
  }
  fs::create_directories(rig.ResumePath() + "/block");
  auto failed = storage->CompleteInitialVerification();
  ASSERT_FALSE(failed);
  EXPECT_EQ(CodedErrorOf(failed.error())->operation, "complete_bt_initial_verification");
  // A failed save leaves the check pending, so the same call can be repeated once the obstacle is
  // gone, as happens next.
  EXPECT_TRUE(store->VerificationPending());
  fs::remove_all(rig.ResumePath());
  ASSERT_TRUE(storage->CompleteInitialVerification());
  EXPECT_FALSE(store->VerificationPending());
  EXPECT_TRUE(fs::exists(rig.ResumePath()));
}

TEST(PieceMarksTest, CloseAfterAFailureDeletesTheCheckpoint) {
  Opened o(layout(), {"normal", "skip", "normal"});
  o.rig.DownloadAll(*o.store);
  ASSERT_TRUE(fs::exists(o.rig.ResumePath()));
  // A piece read that fails for real (its file replaced by a folder).
  fs::remove(o.rig.FinalPath(0));
  fs::create_directory(o.rig.FinalPath(0));
  std::string buf(100, '\0');
  ASSERT_TRUE(HasErrorCode(o.store->ReadAt(o.store->Piece(0), buf, 0).err, kErrStorage));
  // The folder is taken away before Close, yet Close still reports failure and removes the
  // checkpoint, so the next start cannot rely on it.
  fs::remove(o.rig.FinalPath(0));
  EXPECT_FALSE(o.storage->Close());
  EXPECT_FALSE(fs::exists(o.rig.ResumePath()));
  EXPECT_EQ(o.store->ReadAt(o.store->Piece(0), buf, 0).err.Message(), "任务文件存储已关闭");
  // The empty read succeeds even on a closed store: the empty buffer is dealt with before the
  // closed state is.
  EXPECT_TRUE(o.store->ReadAt(o.store->Piece(0), std::span<char>(), 0).ok());
}

}  // namespace
}  // namespace qorv::torrent

namespace qorv::torrent {
namespace {

TEST(PieceMarksTest, ResetOwesAFullCheckAndReleaseClosesHandles) {
  Opened o(layout(), {"normal", "skip", "normal"});
  o.rig.Download(*o.store, {0, 1});
  EXPECT_FALSE(o.store->OpenFiles().empty());
  // Releasing closes the handles but not the store; the download that follows works and opens
  // files again.
  ASSERT_TRUE(o.store->ReleaseFiles());
  EXPECT_TRUE(o.store->OpenFiles().empty());
  o.rig.DownloadAll(*o.store);
  ASSERT_TRUE(fs::exists(o.rig.ResumePath()));

  ASSERT_TRUE(o.store->ResetVerification());
  EXPECT_TRUE(o.store->VerificationPending());
  for (int p = 0; p < o.store->PieceCount(); ++p) EXPECT_FALSE(o.store->CompletedHint(p)) << p;
  EXPECT_FALSE(fs::exists(o.rig.ResumePath()));
  // Reset clears the marks but keeps the data: the finished file goes back to its .part name,
  // ready to be hashed again.
  EXPECT_TRUE(fs::exists(o.rig.FinalPath(0) + ".part"));
  EXPECT_FALSE(fs::exists(o.rig.FinalPath(0)));
  for (int p = 0; p < o.store->PieceCount(); ++p) {
    // Hashing works on pieces that are not marked complete, which is what lets a full check
    // rebuild the marks from the .part data.
    if (testing::HashedPiece(*o.store, p) == o.rig.info().hash_for_piece(lt::piece_index_t(p)).to_string()) {
      ASSERT_TRUE(o.store->MarkComplete(p));
    }
  }
  ASSERT_TRUE(o.storage->CompleteInitialVerification());
  EXPECT_TRUE(fs::exists(o.rig.FinalPath(0)));
  EXPECT_TRUE(fs::exists(o.rig.FinalPath(2)));
}

}  // namespace
}  // namespace qorv::torrent
