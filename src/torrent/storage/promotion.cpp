// PieceStore: promotion of finished .part files, demotion of files whose
// piece lost its completion, and the invalidation of a piece's checkpoint
// records. Everything here runs under mu_ held exclusively.

#include "base/quote.h"
#include "torrent/storage/detail/file_state.h"
#include "torrent/storage/detail/paths.h"
#include "torrent/storage/piece_store.h"

namespace qorv::torrent {

using detail::StoreFile;

// Readies one finished file and queues it in renames; the rename itself is left to the caller's
// renameGroup, so that a group moves together. A file already under its final name at the right
// size succeeds without being queued.
Status PieceStore::promoteFileLocked(StoreFile& f, std::vector<StoreFile*>& renames) {
  // The cached handle goes first, so the checks below see flushed data and no handle outlives the
  // rename.
  if (auto st = cache_.SyncAndClose(f); !st) return st;
  const std::string part = f.PartPath();
  auto part_state = detail::RegularFileState(part, f);
  if (!part_state) return Fail(part_state.error());
  auto final_state = detail::RegularFileState(f.final_path, f);
  if (!final_state) return Fail(final_state.error());
  // With both names present nothing tells which one holds the verified bytes, and a rename could
  // replace the other, so neither is touched.
  if (part_state->present && final_state->present) {
    return Fail(Errorf("完成文件的 final 与 .part 同时存在: {}", f.final_path));
  }
  if (!part_state->present && !final_state->present) {
    // Every piece verified but nothing written: the data is all zeros.
    if (auto st = detail::MaterializeVerifiedZeroPart(f); !st) return st;
    // The earlier state is stale once the file has been created, so it is read again before its
    // size is used.
    part_state = detail::RegularFileState(part, f);
    if (!part_state) return Fail(part_state.error());
    if (!part_state->present) return Fail(Errorf("物化完成文件后 .part 仍不存在: {}", part));
  }
  if (part_state->present) {
    // Only excess length is repaired. For a length of 100, a .part of 120 bytes is cut to 100 and
    // read again, while one of 80 fails the size check below.
    if (part_state->Size() > f.length) {
      if (auto st = detail::TruncateAndSyncCompletedPart(f); !st) return st;
      part_state = detail::RegularFileState(part, f);
      if (!part_state) return Fail(part_state.error());
    }
    if (!part_state->present || part_state->Size() != f.length) {
      return Fail(Errorf(".part 文件大小 {} 与期望 {} 不一致: {}", part_state->Size(), f.length, part));
    }
    renames.push_back(&f);
    return Ok();
  }
  if (final_state->Size() != f.length) {
    return Fail(Errorf("final 文件大小 {} 与期望 {} 不一致: {}", final_state->Size(), f.length, f.final_path));
  }
  return Ok();  // promoted before
}

namespace {

// Renames each file of the list in order; a failure undoes the ones made.
Status renameAll(const std::vector<StoreFile*>& files, bool promote, const detail::RenameFn& rename,
                 std::string_view failed_text) {
  // Holds only the files already renamed. If the third rename fails, the first two are rolled back
  // and the third, which never moved, is left out; a rollback error is joined to the original one.
  std::vector<const StoreFile*> done;
  for (StoreFile* f : files) {
    auto st = promote ? rename(*f, f->PartPath(), f->final_path) : rename(*f, f->final_path, f->PartPath());
    if (!st) {
      Error failure = Wrapf(fmt::runtime(failed_text), Quote(f->final_path), st.error());
      Error undo = promote ? detail::RollbackPromotedFiles(rename, done) : detail::RollbackDemotedFiles(rename, done);
      return Fail(Error::Join({failure, undo}));
    }
    done.push_back(f);
  }
  return Ok();
}

}  // namespace

// Expects the piece to be counted as complete already, since it picks files by their remaining
// count. If the piece spans two files with 0 and 2 pieces left, only the first is promoted. No
// rename happens until every candidate has passed its checks.
Status PieceStore::promoteCompletedFilesLocked(int piece) {
  auto [lo, hi] = detail::FileIndexesForPiece(files_, piece);
  std::vector<StoreFile*> renames;
  for (size_t i = lo; i < hi; ++i) {
    StoreFile& f = files_[i];
    if (!f.Counted() || !f.HasPiece(piece) || completion_.FileRemaining()[i] != 0) continue;
    if (auto st = promoteFileLocked(f, renames); !st) return st;
  }
  return renameGroup(renames, /*promote=*/true);
}

// Ignores the remaining count: whichever counted file touches the piece must leave its final name,
// however many of its other pieces are complete.
Status PieceStore::demoteFilesForPieceLocked(int piece) {
  auto [lo, hi] = detail::FileIndexesForPiece(files_, piece);
  std::vector<StoreFile*> renames;
  for (size_t i = lo; i < hi; ++i) {
    StoreFile& f = files_[i];
    if (!f.Counted() || !f.HasPiece(piece)) continue;
    // Dropped without a flush because only the name changes here, and the next access has to open
    // the file under its new name.
    if (auto st = cache_.Release(f, /*flush=*/false); !st) return st;
    auto part_state = detail::RegularFileState(f.PartPath(), f);
    if (!part_state) return Fail(part_state.error());
    auto final_state = detail::RegularFileState(f.final_path, f);
    if (!final_state) return Fail(final_state.error());
    if (part_state->present && final_state->present) {
      return Fail(Errorf("降级文件的 final 与 .part 同时存在: {}", f.final_path));
    }
    // A file that has only a .part, or nothing on disk yet, is already in the demoted state.
    if (final_state->present) renames.push_back(&f);
  }
  return renameGroup(renames, /*promote=*/false);
}

void PieceStore::invalidateResumeFilesForPieceLocked(int piece) {
  // The records may start out empty, so they are sized to the files before being indexed.
  resizeResumeRecordsLocked();
  auto [lo, hi] = detail::FileIndexesForPiece(files_, piece);
  for (size_t i = lo; i < hi; ++i) {
    // Selection is not tested, so the record of a skipped file sharing the piece is cleared too.
    if (files_[i].length <= 0 || !files_[i].HasPiece(piece)) continue;
    resume_files_[i] = {};
    resume_trusted_[i] = 0;
  }
}

Status PieceStore::removeResumeStateLocked() { return resume_.Remove(); }

Status PieceStore::invalidatePieceCompletionLocked(int piece) {
  // Memory is cleared before the checkpoint is deleted, so if the deletion fails the piece already
  // counts as incomplete and the caller gets the error.
  completion_.Set(piece, false, files_);
  invalidateResumeFilesForPieceLocked(piece);
  return removeResumeStateLocked();
}

Status PieceStore::renameGroup(const std::vector<StoreFile*>& files, bool promote) {
  // Both texts take the final path first and the cause second, matching the arguments renameAll
  // passes.
  return renameAll(files, promote, storeRename(), promote ? "提升完成文件 {} 失败: {}" : "降级未完成文件 {} 失败: {}");
}

}  // namespace qorv::torrent
