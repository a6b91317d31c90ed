// PieceStore: recording which files' states are trusted for the resume
// checkpoint, deciding what may be saved, and saving it. Runs under mu_
// held exclusively.

#include "base/logger.h"
#include "torrent/storage/detail/resume_restore.h"
#include "torrent/storage/piece_store.h"

namespace qorv::torrent {

using detail::ResumeFileState;
using detail::StoreFile;

// Records the files that marking this piece has just finished. Of the files the piece touches,
// those still missing bytes are passed over and the rest get a fresh disk state. A failure part
// way returns at once and keeps the records already made for earlier files.
Status PieceStore::captureCompletedResumeFilesLocked(int piece) {
  resizeResumeRecordsLocked();
  auto [lo, hi] = detail::FileIndexesForPiece(files_, piece);
  for (size_t i = lo; i < hi; ++i) {
    const StoreFile& f = files_[i];
    if (!f.Counted() || !f.HasPiece(piece) || completion_.FileRemaining()[i] != 0) continue;
    auto state = detail::CaptureResumeFileState(f);
    if (!state) return Fail(state.error());
    // A finished file must already carry its final name at full length, so promotion has to come
    // before this call; a file still under its part name makes it fail.
    if (state->kind != detail::kKindFinal || state->size != f.length) {
      return Fail(Errorf("完成文件状态与期望不一致: {}", f.final_path));
    }
    resume_files_[i] = std::move(*state);
    resume_trusted_[i] = 1;
  }
  return Ok();
}

// Covers the whole torrent rather than one piece. A partly complete file qualifies too, so the
// test is whether its state covers the pieces flagged complete, not whether it has its final name.
// A mismatch is an error here, whereas the capture at close merely drops trust.
Status PieceStore::captureVerifiedResumeFilesLocked() {
  resizeResumeRecordsLocked();
  for (size_t i = 0; i < files_.size(); ++i) {
    const StoreFile& f = files_[i];
    if (!f.Counted() || !completion_.AnyComplete(f, completion_.Flags())) continue;
    auto state = detail::CaptureResumeFileState(f);
    if (!state) return Fail(state.error());
    if (!detail::FileStateCoversCompletedPieces(*state, completion_.Flags(), f, piece_length_)) {
      return Fail(Errorf("校验完成后的文件状态与完成位不一致: {}", f.final_path));
    }
    resume_files_[i] = std::move(*state);
    resume_trusted_[i] = 1;
  }
  return Ok();
}

// Looks only at files with both complete and incomplete pieces; records of fully complete files
// stay as they were.
Status PieceStore::capturePartialResumeFilesForCloseLocked() {
  resizeResumeRecordsLocked();
  for (size_t i = 0; i < files_.size(); ++i) {
    const StoreFile& f = files_[i];
    if (!f.Counted() || !completion_.AnyComplete(f, completion_.Flags()) || !completion_.AnyIncomplete(f)) continue;
    auto state = detail::CaptureResumeFileState(f);
    if (!state) return Fail(state.error());
    if (state->kind == detail::kKindPart &&
        detail::FileStateCoversCompletedPieces(*state, completion_.Flags(), f, piece_length_)) {
      resume_files_[i] = std::move(*state);
      resume_trusted_[i] = 1;
    } else {
      // Dropping trust is not an error: the next save finds the file untrusted and leaves its
      // pieces out of the checkpoint.
      resume_files_[i] = {};
      resume_trusted_[i] = 0;
    }
  }
  return Ok();
}

// Works in two stages. A trusted file that changed since its record gives up the whole result,
// with usable left false; a file without trust costs only the pieces it overlaps. current must
// hold one state per file, in files_ order.
detail::TrustedCompletion PieceStore::trustedResumeCompletedLocked(const std::vector<ResumeFileState>& current,
                                                                  bool boundaries_captured) {
  resizeResumeRecordsLocked();
  detail::TrustedCompletion out;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!resume_trusted_[i]) continue;
    if (!(current[i] == resume_files_[i]) ||
        !detail::FileStateCoversCompletedPieces(current[i], completion_.Flags(), files_[i], piece_length_)) {
      Logf("[BT Resume] 已校验文件在落盘快照后发生变化，放弃本次快速恢复: task={} file={}", task_id_,
           files_[i].final_path);
      return out;
    }
  }
  // The clearing below works on this copy, so the live completion flags keep their values.
  out.completed = completion_.Flags();
  out.pruned = detail::PruneCompletedForBoundaries(out.completed, files_, piece_length_, boundaries_captured);
  // Clearing a shared piece can take a neighbour's coverage away, so the
  // passes repeat until one clears nothing.
  std::vector<uint8_t> logged(files_.size(), 0);
  // Example: A covers pieces 0-1, B covers 1-2, and only A is trusted. The first pass accepts A,
  // then clears 1 and 2 for B; the second checks A again with piece 0 alone. Flags only go from 1
  // to 0, so the loop ends.
  for (bool cleared = true; cleared;) {
    cleared = false;
    for (size_t i = 0; i < files_.size(); ++i) {
      const StoreFile& f = files_[i];
      if (!f.Counted() || !completion_.AnyComplete(f, out.completed)) continue;
      if (resume_trusted_[i] && current[i] == resume_files_[i] &&
          detail::FileStateCoversCompletedPieces(current[i], out.completed, f, piece_length_)) {
        continue;
      }
      for (int p = std::max(f.begin_piece, 0); p < f.end_piece && p < piece_count_; ++p) {
        out.completed[static_cast<size_t>(p)] = 0;
      }
      cleared = true;
      if (!logged[i]) {
        logged[i] = 1;
        Logf("[BT Resume] 文件无可信落盘快照，撤销覆盖 Piece 的快速恢复信任: task={} file={}", task_id_, f.final_path);
      }
    }
  }
  out.usable = true;
  return out;
}

Status PieceStore::saveResumeStateLocked() {
  if (resume_.Empty() || (info_hash_v1_.empty() && info_hash_v2_.empty())) return Ok();
  auto current = detail::CaptureResumeFileStates(files_);
  if (!current) return Fail(current.error());
  auto boundaries = detail::CaptureResumeBoundaryStates(files_);
  if (!boundaries) return Fail(boundaries.error());
  detail::TrustedCompletion decided = trustedResumeCompletedLocked(*current, boundaries->captured);
  const bool any = std::any_of(decided.completed.begin(), decided.completed.end(), [](uint8_t c) { return c != 0; });
  // With nothing trustworthy to save, the earlier checkpoint is removed rather than left to be
  // restored by the next open.
  if (!decided.usable || !any) return removeResumeStateLocked();
  detail::ResumeState state;
  state.version = detail::kResumeVersion;
  state.task_id = task_id_;
  state.info_hash_v1 = info_hash_v1_;
  state.info_hash_v2 = info_hash_v2_;
  state.piece_count = piece_count_;
  state.completed = detail::EncodeCompletionBitmap(decided.completed);
  // The move must follow the trust decision above, which reads these same states.
  state.files = std::move(*current);
  if (boundaries->captured) state.boundaries = std::move(boundaries->entries);
  // Pruned pieces count as owed work: the next open reads this flag and does not report a trusted
  // resume.
  state.pending_verification = verification_pending_ || decided.pruned;
  return resume_.Write(detail::EncodeResumeState(state));
}

}  // namespace qorv::torrent
