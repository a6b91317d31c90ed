#pragma once
// PieceStore: the storage of one torrent of one task execution.
//
// The torrent's byte space is laid over the task's real files; a piece maps
// to byte ranges of one or more files. A selected file is written under its
// .part name and renamed to its final name once every piece it touches is
// verified (promotion), and back when one of them loses its completion
// (demotion). A skipped file is never written: its bytes in pieces shared
// with a selected file live in memory (boundary ranges) so the shared piece
// still hashes and serves whole. The store keeps the completion of every
// piece, how many pieces each file still lacks and how many selected pieces
// remain (detail/piece_completion.h), and writes the resume checkpoint when
// the last selected piece completes, when the initial verification ends
// and at a clean close.
//
// Threads. Every method is safe from any thread. Reads, writes, hashing and
// completion reports take the store's lock in shared mode and run in
// parallel; marks, the priority update, the end of the initial verification,
// the release of files and close take it exclusively (the engine runs them
// one at a time per torrent on its strand). CompletedHint reads an atomic
// mirror of the completion flags that is written under the exclusive lock,
// so the engine's network thread can filter without taking any lock.
//
// Lock order: mu_, then the handle cache's lock, then one file's handle slot,
// then (eviction only) another file's slot; a boundary range's lock is the
// innermost and nothing is taken under it. The failure reporter has its own
// lock, taken last.
//
// Ownership: the storage front builds the store when the engine opens the
// torrent's storage and shares it with the engine's disk back-end; after
// Close every operation refuses with "任务文件存储已关闭". The data root the
// files refer to outlives the store's use of it (the front closes it only
// after Close).

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "torrent/storage/detail/data_root.h"
#include "torrent/storage/detail/handle_cache.h"
#include "torrent/storage/detail/piece_completion.h"
#include "torrent/storage/detail/resume_restore.h"
#include "torrent/storage/failure_reporter.h"
#include "torrent/storage/io_result.h"
#include "torrent/storage/piece_store_records.h"
#include "torrent/storage/storage_plan.h"

namespace qorv::torrent {

class PieceStore {
 public:
  // Receives a piece's bytes in order; gives how many it took.
  using PieceSink = std::function<Result<int64_t>(std::span<const char> bytes)>;

  explicit PieceStore(PieceStoreParams params);
  ~PieceStore();
  PieceStore(const PieceStore&) = delete;
  PieceStore& operator=(const PieceStore&) = delete;

  // ---- Layout, constant after construction. ----
  int PieceCount() const { return piece_count_; }
  int64_t PieceLength() const { return piece_length_; }
  int64_t TotalSize() const { return total_size_; }
  // min(piece length, total size - index * piece length); 0 outside.
  int64_t PieceSize(int index) const;
  // The piece lookup: {index, index * piece length, PieceSize(index)}.
  PieceView Piece(int index) const;
  const std::string& TaskID() const { return task_id_; }
  const std::string& ResumePath() const { return resume_.Path(); }

  // ---- Shared: run in parallel. ----
  // Reads `buf.size()` bytes at `offset` within the piece. Past the piece's
  // end the result is short with ErrEndOfFile; a read that meets the end of
  // a data file is short with ErrEndOfFile too. Real failures are reported
  // ("read_bt_data") and returned coded.
  IoResult ReadAt(const PieceView& piece, std::span<char> buf, int64_t offset);
  // Writes at `offset` within the piece; past its end: ErrShortWrite.
  // Non-zero bytes in a gap between files fail. Failures are reported
  // ("write_bt_data").
  IoResult WriteAt(const PieceView& piece, std::span<const char> buf, int64_t offset);
  // Copies the whole piece to `sink` in chunks of at most 1 MiB, holding
  // the shared lock only while each chunk is read.
  IoResult CopyTo(const PieceView& piece, const PieceSink& sink);
  CompletionReport ReportCompletion(int index) const;
  // Whether a selected file touches the piece (writes to other pieces are
  // kept only for boundary bytes, so the engine refuses them).
  bool PieceSelected(int index) const;
  // The completion flags, one per piece (the "have" set of a trusted
  // checkpoint).
  std::vector<bool> CompletedPieces() const;
  std::vector<StoreFileLayout> Layout() const;
  bool VerificationPending() const;
  int SelectedRemaining() const;
  // The files with a cached handle (the engine's status of open files).
  std::vector<detail::HandleCache::OpenFile> OpenFiles() const;

  // ---- Lock-free. ----
  // The piece's completion as last written under the exclusive lock.
  bool CompletedHint(int index) const;
  // Whether the selected file has every piece marked complete here and
  // holds its final name. The engine's verdict on a piece comes first (the
  // mark is queued behind the piece's disk jobs), so a file counts as done
  // for the user only once this agrees. Unselected and padding files: false.
  bool FileComplete(int index) const;

  // ---- Exclusive. ----
  // The engine's verdict that the piece's hash matched: sets it complete,
  // promotes the files it finished, records their state and saves the
  // checkpoint when no selected piece is left. A failure undoes the mark
  // and is reported ("complete_bt_piece").
  Status MarkComplete(int index);
  // The piece is not (or no longer) complete: clears it, deletes the
  // checkpoint and demotes the promoted files it touches ("uncomplete_bt_piece").
  Status MarkNotComplete(int index);
  // Applies a new file selection ("skip", "normal" or "high" per file)
  // keeping every complete piece complete and byte-identical.
  Status UpdatePriorities(const std::vector<std::string>& priorities);
  // Ends the initial verification: flushes the files, records the verified
  // state and saves the checkpoint. Nothing to do when none was owed.
  Status CompleteInitialVerification();
  // Back to "verification owed" for a full re-check: every flag cleared,
  // every final file demoted, the checkpoint deleted.
  Status ResetVerification();
  // Flushes and closes every cached handle (the engine's release of files).
  Status ReleaseFiles();
  // Runs once: flushes every selected file and saves the checkpoint (or
  // deletes it when the store ever failed); later calls return the result.
  Status Close();

  // ---- Tests. ----
  using Accounting = PieceStoreAccounting;
  Accounting AccountingSnapshot() const;

 private:
  friend class PieceStoreTestPeer;

  // Piece I/O (shared lock held).
  IoResult readRangeLocked(std::span<char> buf, int64_t torrent_offset);
  IoResult writeRangeLocked(std::span<const char> buf, int64_t torrent_offset);
  Status ensurePieceOpenLocked(int piece) const;
  Error report(std::string_view operation, std::string_view path, const Error& err);

  // Promotion, demotion and checkpoint records (exclusive lock held).
  Status renameDataFile(const detail::StoreFile& file, const std::string& from, const std::string& to);
  detail::RenameFn storeRename();
  Status promoteCompletedFilesLocked(int piece);
  Status demoteFilesForPieceLocked(int piece);
  Status invalidatePieceCompletionLocked(int piece);
  void invalidateResumeFilesForPieceLocked(int piece);
  Status removeResumeStateLocked();
  Status promoteFileLocked(detail::StoreFile& file, std::vector<detail::StoreFile*>& renames);
  // Renames a group in order, all or nothing.
  Status renameGroup(const std::vector<detail::StoreFile*>& files, bool promote);

  // The selection update (exclusive lock held).
  bool rangeInCompletePieceLocked(const detail::StoreFile& file, int64_t file_offset) const;
  Result<std::vector<std::vector<std::unique_ptr<detail::BoundaryRange>>>> carryBoundariesLocked(
      const std::vector<FilePlan>& plans);
  Status prepareNewlySelectedLocked(detail::StoreFile& file);
  Status promoteNewlySelectedLocked(const std::vector<size_t>& changed);

  // The checkpoint (exclusive lock held).
  void resizeResumeRecordsLocked();
  Status captureCompletedResumeFilesLocked(int piece);
  Status captureVerifiedResumeFilesLocked();
  Status capturePartialResumeFilesForCloseLocked();
  detail::TrustedCompletion trustedResumeCompletedLocked(const std::vector<detail::ResumeFileState>& current,
                                                         bool boundaries_captured);
  Status saveResumeStateLocked();

  // ---- Set at construction. ----
  const std::string task_id_;
  const std::string info_hash_v1_;
  const std::string info_hash_v2_;
  const detail::ResumeLocation resume_;
  const int64_t piece_length_;
  const int piece_count_;
  const int64_t total_size_;
  const std::shared_ptr<FailureReporter> reporter_;
  const detail::RenameFn rename_file_;

  mutable std::shared_mutex mu_;
  // ---- Guarded by mu_. ----
  bool closed_ = false;
  bool close_done_ = false;
  Error close_err_;
  std::vector<detail::StoreFile> files_;
  detail::PieceCompletion completion_;  // its mirror is read without mu_
  std::vector<detail::ResumeFileState> resume_files_;
  std::vector<uint8_t> resume_trusted_;
  bool verification_pending_ = false;

  // Has its own lock; reaches files_ only under mu_ (see handle_cache.h).
  mutable detail::HandleCache cache_;
};

}  // namespace qorv::torrent
