#pragma once
// What the resume checkpoint records of a task's files and how a saved
// checkpoint is checked against the files on disk before its completion is
// trusted. Stateless functions over the store's file records; the boundary
// ranges are read and written under their own locks.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "torrent/storage/detail/resume_state.h"
#include "torrent/storage/detail/store_file.h"

namespace qorv::torrent::detail {

// The file's state on disk: "virtual" for a skipped or padding file (the
// disk is not looked at), else "final", "part" or "missing".
Result<ResumeFileState> CaptureResumeFileState(const StoreFile& file);
Result<std::vector<ResumeFileState>> CaptureResumeFileStates(const std::vector<StoreFile>& files);

// Whether the recorded form can hold every completed piece of the file.
bool FileStateCoversCompletedPieces(const ResumeFileState& state, const std::vector<uint8_t>& completed,
                                    const StoreFile& file, int64_t piece_length);

// Whether one boundary range of the skipped file holds its whole share of
// the piece.
bool BoundaryRangesCoverPiece(int piece, int64_t piece_length, const StoreFile& file);

// Clears completed pieces that no selected file touches (not counted as
// pruning) and shared pieces whose skipped bytes are not held in boundary
// ranges (counted). True when something was pruned.
bool PruneCompletedForBoundaries(std::vector<uint8_t>& completed, const std::vector<StoreFile>& files,
                                 int64_t piece_length, bool boundaries_available);

struct CapturedBoundaries {
  std::vector<ResumeBoundaryState> entries;
  bool captured = false;  // false when they would exceed 8 MiB
};
Result<CapturedBoundaries> CaptureResumeBoundaryStates(const std::vector<StoreFile>& files);
// Copies a checkpoint's boundary bytes into the files' ranges; true when the
// checkpoint carried them (a version without them restores only a layout
// that has no ranges).
Result<bool> RestoreResumeBoundaryStates(std::vector<StoreFile>& files, const ResumeState& state);

// The completion a checkpoint save may record: the flags the files'
// recorded states still back (pruned: some were cleared for missing
// boundary bytes). Not usable when a trusted file changed after its state
// was recorded.
struct TrustedCompletion {
  std::vector<uint8_t> completed;
  bool usable = false;
  bool pruned = false;
};

struct RestoredCompletion {
  std::vector<uint8_t> completed;  // one flag per piece
  bool pruned = false;
};
// The checks of a loaded checkpoint, in order; the first failure is
// returned (boundary bytes restored before a later check failed are zeroed
// again).
Result<RestoredCompletion> RestoreResumeState(std::string_view task_id, std::string_view info_hash_v1,
                                              std::string_view info_hash_v2, std::vector<StoreFile>& files,
                                              const ResumeState& state, int piece_count, int64_t piece_length);

}  // namespace qorv::torrent::detail
