// Capturing file states and checking a checkpoint against the disk.

#include "torrent/storage/detail/resume_restore.h"

#include <algorithm>
#include <cstring>

#include "base/quote.h"
#include "torrent/storage/detail/data_root.h"
#include "torrent/storage/detail/file_state.h"

namespace qorv::torrent::detail {

namespace {

// A piece outside the vector counts as not complete, so callers can pass a file's piece range
// without clamping it.
bool flagAt(const std::vector<uint8_t>& flags, int p) {
  return p >= 0 && static_cast<size_t>(p) < flags.size() && flags[static_cast<size_t>(p)] != 0;
}

int countRanges(const std::vector<StoreFile>& files) {
  int n = 0;
  for (const auto& f : files) n += static_cast<int>(f.boundaries.size());
  return n;
}

// Undoes a restore that failed partway, so no range keeps bytes from a rejected checkpoint. Each
// range is locked exclusively while it is cleared.
void zeroRanges(std::vector<StoreFile>& files) {
  for (auto& f : files) {
    for (auto& r : f.boundaries) {
      std::unique_lock lock(r->mu);
      std::fill(r->data.begin(), r->data.end(), 0);
    }
  }
}

}  // namespace

Result<ResumeFileState> CaptureResumeFileState(const StoreFile& file) {
  // Size and time are recorded as 0, so later changes on disk to a skipped file cannot make the
  // checkpoint mismatch.
  if (!file.selected || file.padding) return ResumeFileState{file.final_name, std::string(kKindVirtual), 0, 0};
  auto form = ActiveTaskDataFilePath(file);
  if (!form) return Fail(form.error());
  if (!form->present) return ResumeFileState{file.final_name, std::string(kKindMissing), 0, 0};
  auto state = RegularFileState(form->path, file);
  if (!state) return Fail(state.error());
  // The file was present at the lookup above, so its absence now means it vanished in between.
  // That is reported as an error and not recorded as missing, since the state is in flux.
  if (!state->present) return Fail(Errorf("捕获 resume 状态时文件消失: {}", form->path));
  return ResumeFileState{file.final_name, std::string(form->final ? kKindFinal : kKindPart), state->Size(),
                         state->ModifiedUnixNano()};
}

// Entry i describes files[i]; RestoreResumeState compares by that index. One failing file fails
// the whole capture.
Result<std::vector<ResumeFileState>> CaptureResumeFileStates(const std::vector<StoreFile>& files) {
  std::vector<ResumeFileState> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto st = CaptureResumeFileState(f);
    if (!st) return Fail(st.error());
    out.push_back(std::move(*st));
  }
  return out;
}

bool FileStateCoversCompletedPieces(const ResumeFileState& state, const std::vector<uint8_t>& completed,
                                    const StoreFile& file, int64_t piece_length) {
  if (piece_length <= 0 || file.length <= 0) return false;
  bool any = false;
  bool all = true;
  int64_t end = 0;
  for (int k = file.begin_piece; k < file.end_piece; ++k) {
    if (!flagAt(completed, k)) {
      all = false;
      continue;
    }
    any = true;
    // Tracks how far into the file the completed pieces reach, in file-relative bytes. With piece
    // length 4 and a file spanning [6, 13), piece 1 ends at 8 and gives 2, while piece 3 would end
    // at 16, is cut to 13 and gives 7.
    end = std::max(end, std::min((static_cast<int64_t>(k) + 1) * piece_length, file.End()) - file.offset);
  }
  // With no completed piece there is nothing to back, and the answer is false; RestoreResumeState
  // therefore asks only about files that have one.
  if (!any) return false;
  if (state.kind == kKindFinal) return state.size == file.length;
  if (all) return false;  // a complete file must be final
  // A part file may be shorter than the full length, but it must reach the end of its last
  // completed piece. Only the size is compared here, not the content.
  if (state.kind == kKindPart && state.size >= 0 && state.size <= file.length) return end > 0 && state.size >= end;
  return false;
}

bool BoundaryRangesCoverPiece(int piece, int64_t piece_length, const StoreFile& file) {
  if (piece < 0 || piece_length <= 0 || file.length <= 0) return false;
  const int64_t piece_start = static_cast<int64_t>(piece) * piece_length;
  // The file's share is the overlap of the piece and the file. With piece length 4, piece 2 spans
  // [8, 12); a file starting at 10 and running past 12 has the share [10, 12), which is bytes 0 to
  // 2 of the file.
  const int64_t start = std::max(file.offset, piece_start);
  const int64_t end = std::min(piece_start + piece_length, file.End());
  if (end <= start) return false;
  // One range has to hold the whole share; two adjoining ranges that cover it only together do not
  // count.
  return std::any_of(file.boundaries.begin(), file.boundaries.end(), [&](const auto& r) {
    return start >= file.offset + r->file_offset && end <= file.offset + r->End();
  });
}

bool PruneCompletedForBoundaries(std::vector<uint8_t>& completed, const std::vector<StoreFile>& files,
                                 int64_t piece_length, bool boundaries_available) {
  // Marks the pieces that some selected file touches. Both passes below depend on it.
  std::vector<uint8_t> marked(completed.size(), 0);
  for (const auto& f : files) {
    if (!f.selected || f.padding) continue;
    for (int p = std::max(f.begin_piece, 0); p < f.end_piece && static_cast<size_t>(p) < marked.size(); ++p) {
      marked[static_cast<size_t>(p)] = 1;
    }
  }
  // This pass runs first and leaves pruned alone: a piece lying only in skipped files is not
  // wanted, so losing it is no reason to report pruning.
  for (size_t p = 0; p < completed.size(); ++p) {
    if (!marked[p]) completed[p] = 0;
  }
  bool pruned = false;
  for (const auto& f : files) {
    // An empty skipped file holds no byte of any piece, so it never takes a
    // piece's completion away.
    if (f.selected || f.padding || f.length <= 0) continue;
    for (int p = std::max(f.begin_piece, 0); p < f.end_piece && static_cast<size_t>(p) < completed.size(); ++p) {
      if (!completed[static_cast<size_t>(p)] || !marked[static_cast<size_t>(p)]) continue;
      // Without restored boundary bytes the ranges prove nothing, so every completed piece shared
      // with a non-empty skipped file is cleared.
      if (boundaries_available && BoundaryRangesCoverPiece(p, piece_length, f)) continue;
      completed[static_cast<size_t>(p)] = 0;
      pruned = true;
    }
  }
  return pruned;
}

Result<CapturedBoundaries> CaptureResumeBoundaryStates(const std::vector<StoreFile>& files) {
  CapturedBoundaries out;
  int64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const StoreFile& f = files[i];
    for (const auto& r : f.boundaries) {
      if (!r || r->file_offset < 0) return Fail(Error::New("resume 共享 Piece 边界布局无效"));
      if (r->kept) continue;
      // The shared lock is held across the length check and the copy, so a writer cannot change
      // the bytes halfway through.
      std::shared_lock lock(r->mu);
      if (r->Length() <= 0 || r->End() > f.length) return Fail(Error::New("resume 共享 Piece 边界范围越界"));
      // Over the limit, the entries gathered so far are dropped too and captured stays false: a
      // partial list would fail the count check at restore.
      if (total + r->Length() > kMaxResumeBoundaryBytes) return CapturedBoundaries{};
      out.entries.push_back({static_cast<int64_t>(i), r->file_offset, std::string(r->data.begin(), r->data.end())});
      total += r->Length();
    }
  }
  // Set even when there were no ranges at all, which tells an empty but complete capture from one
  // that hit the limit.
  out.captured = true;
  return out;
}

Result<bool> RestoreResumeBoundaryStates(std::vector<StoreFile>& files, const ResumeState& state) {
  const int count = countRanges(files);
  // Other versions carry no boundary bytes to copy. The result is true only when the layout has no
  // ranges; otherwise false makes the pruning step clear the shared pieces.
  if (state.version != kResumeVersion) return count == 0;
  if (static_cast<int64_t>(state.boundaries.size()) != count) {
    return Fail(Errorf("resume 共享 Piece 边界数量 {} 与当前布局 {} 不一致", state.boundaries.size(), count));
  }
  size_t next = 0;
  int64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    StoreFile& f = files[i];
    for (auto& r : f.boundaries) {
      if (!r || next >= state.boundaries.size()) return Fail(Error::New("resume 共享 Piece 边界布局无效"));
      // Entries are matched by position, file by file and range by range, the same order in which
      // CaptureResumeBoundaryStates writes them.
      const ResumeBoundaryState& e = state.boundaries[next++];
      const int64_t len = static_cast<int64_t>(e.data.size());
      // Index, offset and length must all agree before the copy below, which relies on the entry
      // being exactly as long as the range's buffer.
      if (e.file_index != static_cast<int64_t>(i) || e.file_offset != r->file_offset || len != r->Length() ||
          len <= 0 || r->file_offset < 0 || r->file_offset + len > f.length) {
        return Fail(Errorf("resume 共享 Piece 边界与文件 {} 不一致", i));
      }
      if (total + len > kMaxResumeBoundaryBytes) return Fail(Error::New("resume 共享 Piece 边界超过持久化上限"));
      std::unique_lock lock(r->mu);
      // Ranges are filled one at a time, so a later mismatch returns with earlier ones already
      // written; RestoreResumeState zeroes them in that case.
      std::memcpy(r->data.data(), e.data.data(), e.data.size());
      total += len;
    }
  }
  return true;
}

Result<RestoredCompletion> RestoreResumeState(std::string_view task_id, std::string_view info_hash_v1,
                                              std::string_view info_hash_v2, std::vector<StoreFile>& files,
                                              const ResumeState& state, int piece_count, int64_t piece_length) {
  // Version 2 and later are accepted; those before kResumeVersion restore without boundary bytes.
  const bool version_ok = state.version >= 2 && state.version <= kResumeVersion;
  // The hashes are compared without regard to letter case, the task id exactly.
  if (!version_ok || state.task_id != task_id || ToLowerASCII(state.info_hash_v1) != ToLowerASCII(info_hash_v1) ||
      ToLowerASCII(state.info_hash_v2) != ToLowerASCII(info_hash_v2) || state.piece_count != piece_count) {
    return Fail(Error::New("resume 缓存身份与当前任务不一致"));
  }
  // One bit per piece, rounded up to whole bytes: 10 pieces need (10 + 7) / 8 = 2. Checking this
  // first matters because the decoder would read a short bitmap as cleared pieces.
  if (state.completed.size() != (static_cast<size_t>(piece_count) + 7) / 8) {
    return Fail(Error::New("断点续传分片位图长度无效"));
  }
  // The disk is compared before boundary bytes are copied, so a mismatch up to here leaves the
  // ranges untouched and needs no zeroing.
  auto current = CaptureResumeFileStates(files);
  if (!current) return Fail(current.error());
  if (state.files.size() != files.size()) return Fail(Error::New("resume 文件数量与当前任务不一致"));
  for (size_t i = 0; i < files.size(); ++i) {
    if (!(state.files[i] == (*current)[i])) return Fail(Errorf("文件状态不匹配: {}", (*current)[i].relative_path));
  }
  RestoredCompletion out;
  out.completed = DecodeCompletionBitmap(state.completed, piece_count);
  auto restored = RestoreResumeBoundaryStates(files, state);
  if (!restored) {
    zeroRanges(files);
    return Fail(restored.error());
  }
  // Pruning comes before the coverage check below, so each file only has to back the flags that
  // survive.
  out.pruned = PruneCompletedForBoundaries(out.completed, files, piece_length, *restored);
  for (size_t i = 0; i < files.size(); ++i) {
    const StoreFile& f = files[i];
    if (!f.Counted()) continue;
    bool any = false;
    for (int k = f.begin_piece; k < f.end_piece && !any; ++k) any = flagAt(out.completed, k);
    // The file states may equal the recorded ones and still be too short for the bitmap saved with
    // them; this catches a checkpoint that contradicts itself.
    if (any && !FileStateCoversCompletedPieces((*current)[i], out.completed, f, piece_length)) {
      zeroRanges(files);
      return Fail(Errorf("resume 完成位与文件状态不一致: {}", (*current)[i].relative_path));
    }
  }
  return out;
}

}  // namespace qorv::torrent::detail
