// PieceStore: marking pieces complete and not complete, the end of the
// initial verification, the reset for a full re-check, the release of files
// and close. Each runs under mu_ held exclusively.

#include "base/logger.h"
#include "torrent/storage/detail/file_state.h"
#include "torrent/storage/detail/paths.h"
#include "torrent/storage/piece_store.h"

namespace qorv::torrent {

using detail::ErrOf;
using detail::StoreFile;

namespace {
constexpr std::string_view kClosedText = "任务文件存储已关闭";
}  // namespace

// The completion flag is set before files are promoted and their resume records captured, so both
// steps already see the piece as complete.
Status PieceStore::MarkComplete(int index) {
  std::unique_lock lock(mu_);
  if (auto st = ensurePieceOpenLocked(index); !st) return st;
  // A repeated mark ends here and neither promotes files nor saves a checkpoint again.
  if (completion_.Complete(index)) return Ok();
  completion_.Set(index, true, files_);

  Error failed = ErrOf(promoteCompletedFilesLocked(index));
  if (!failed) failed = ErrOf(captureCompletedResumeFilesLocked(index));
  if (failed) {
    // Undone, so that the engine can verify and mark the piece again.
    Error undo = ErrOf(invalidatePieceCompletionLocked(index));
    return Fail(report("complete_bt_piece", "", Error::Join({failed, undo})));
  }
  // File completion is published only once nothing is left to undo, because FileComplete reads it
  // without taking mu_.
  auto [lo, hi] = detail::FileIndexesForPiece(files_, index);
  completion_.PublishFiles(files_, lo, hi);
  // A failed save does not fail the mark as long as the old checkpoint can be removed, since a
  // restart then verifies in full. Only when both fail is an error returned, because a stale
  // checkpoint could remain.
  if (completion_.SelectedRemaining() == 0) {
    if (auto saved = saveResumeStateLocked(); !saved) {
      Logf("[BT Resume] 保存完整任务检查点失败，下次将完整校验: task={} err={}", task_id_, saved.error().Message());
      if (auto removed = removeResumeStateLocked(); !removed) {
        return Fail(report("save_complete_bt_resume_state", resume_.Path(),
                           Error::Join({saved.error(), removed.error()})));
      }
    }
  }
  return Ok();
}

Status PieceStore::MarkNotComplete(int index) {
  std::unique_lock lock(mu_);
  if (auto st = ensurePieceOpenLocked(index); !st) return st;
  // Both steps run before either error is looked at, so a failed invalidation does not keep the
  // files from being demoted.
  Error invalidated = ErrOf(invalidatePieceCompletionLocked(index));
  Error demoted = ErrOf(demoteFilesForPieceLocked(index));
  if (Error err = Error::Join({invalidated, demoted})) return Fail(report("uncomplete_bt_piece", "", err));
  return Ok();
}

Status PieceStore::CompleteInitialVerification() {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(Error::New(std::string(kClosedText)));
  if (!verification_pending_) return Ok();
  // Selected files are synced and closed before their state is captured, so the records describe
  // files with no write still open.
  for (StoreFile& f : files_) {
    if (!f.selected || f.padding) continue;
    if (auto st = cache_.SyncAndClose(f); !st) return st;
  }
  if (auto st = captureVerifiedResumeFilesLocked(); !st) return st;
  // Cleared before the save, so the checkpoint is written with no verification owed. A failed save
  // sets it again, and the next call repeats the whole step.
  verification_pending_ = false;
  if (auto st = saveResumeStateLocked(); !st) {
    verification_pending_ = true;
    return st;
  }
  return Ok();
}

Status PieceStore::ResetVerification() {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(Error::New(std::string(kClosedText)));
  std::vector<Error> errs;
  // Every file is tried, and a failure returns before any completion flag has changed.
  for (StoreFile& f : files_) {
    if (auto st = cache_.Release(f, /*flush=*/true); !st) errs.push_back(st.error());
  }
  if (Error err = Error::Join(std::move(errs))) return Fail(report("prepare_bt_verification_download", "", err));
  // The in-memory state is reset before the disk is touched, so even if the removal or the
  // demotion fails, this store already counts no piece as complete and still owes a verification.
  for (int p = 0; p < piece_count_; ++p) completion_.Set(p, false, files_);
  resume_files_.assign(files_.size(), {});
  resume_trusted_.assign(files_.size(), 0);
  verification_pending_ = true;
  Error removed = ErrOf(removeResumeStateLocked());
  Error demoted = ErrOf(detail::DemoteUnverifiedTaskFiles(files_, storeRename()));
  if (Error err = Error::Join({removed, demoted})) return Fail(report("prepare_bt_verification_download", "", err));
  return Ok();
}

// Leaves closed_ unset, so the store goes on accepting calls. One file's failure does not stop the
// others from being closed, and each is reported with its own path.
Status PieceStore::ReleaseFiles() {
  std::unique_lock lock(mu_);
  std::vector<Error> errs;
  for (StoreFile& f : files_) {
    if (auto st = cache_.CloseCached(f); !st) errs.push_back(report("sync_bt_storage", f.final_path, st.error()));
  }
  return detail::StatusOf(Error::Join(std::move(errs)));
}

Status PieceStore::Close() {
  std::unique_lock lock(mu_);
  // A repeated close returns the first result without touching the files again.
  if (close_done_) return detail::StatusOf(close_err_);
  close_done_ = true;
  // Reads and writes hold mu_ shared, so they have either finished by now or will find the store
  // closed.
  closed_ = true;
  std::vector<Error> errs;
  for (StoreFile& f : files_) {
    if (f.selected && !f.padding) {
      if (auto st = cache_.SyncAndClose(f); !st) errs.push_back(report("sync_bt_storage", f.final_path, st.error()));
    } else if (auto st = cache_.CloseCached(f); !st) {
      errs.push_back(report("sync_bt_storage", f.final_path, st.error()));
    }
  }
  close_err_ = Error::Join(std::move(errs));
  // A store that ever reported a storage failure closes with it.
  if (reporter_) {
    // A sync failure reported in the loop above may itself be the terminal failure; the Is test
    // keeps it from being joined twice.
    if (Error terminal = reporter_->TerminalFailure(); terminal && !close_err_.Is(terminal)) {
      close_err_ = Error::Join({close_err_, terminal});
    }
  }
  if (close_err_) {
    (void)removeResumeStateLocked();  // the next start verifies in full
    return Fail(close_err_);
  }
  Error saved = ErrOf(capturePartialResumeFilesForCloseLocked());
  if (!saved) saved = ErrOf(saveResumeStateLocked());
  // Losing the checkpoint costs only a full verification at the next start, so it is logged and
  // the close still succeeds.
  if (saved) {
    Logf("[BT Resume] 保存缓存失败，下次将完整校验: task={} err={}", task_id_, saved.Message());
    (void)removeResumeStateLocked();
  }
  return Ok();
}

}  // namespace qorv::torrent
