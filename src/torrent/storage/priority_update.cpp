// PieceStore: the file-selection update.
//
// The engine keeps every piece it has when file priorities change, and goes
// on serving and never re-verifying them. So the update keeps every complete
// piece complete and makes it read the same bytes afterwards as before, by
// moving bytes between the boundary ranges held in memory and the data files
// instead of dropping completion:
// - a newly skipped file's new ranges are filled from what its old route
//   gave (its data file); a failure to read a complete piece's share there
//   fails the update rather than serve other bytes;
// - a newly selected file gets the bytes of its old ranges written into its
//   .part (created at full length); its final file is demoted only when some
//   of its pieces are incomplete or the final does not hold those bytes;
// - a skipped file is never written: when a complete piece it shares loses
//   its last selected file, the file's bytes of that piece stay held in
//   memory (a kept range) instead of going into the file;
// - afterwards every newly selected file that is complete is promoted and
//   its state recorded for the checkpoint.
// Until the new selection is applied nothing that the old routes read has
// changed, so a failure part-way leaves the store consistent with the old
// selection and the update can be repeated. The checkpoint is deleted
// whenever a selection changes. Runs under mu_ held exclusively.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/error.h"
#include "torrent/core/task.h"
#include "torrent/storage/detail/file_io.h"
#include "torrent/storage/detail/file_state.h"
#include "torrent/storage/detail/metainfo_load.h"
#include "torrent/storage/detail/paths.h"
#include "torrent/storage/detail/resume_restore.h"
#include "torrent/storage/piece_store.h"

namespace qorv::torrent {

using detail::BoundaryRange;
using detail::ErrOf;
using detail::StoreFile;

namespace {

constexpr std::string_view kCarryOp = "carry_bt_data_for_priority_update";
constexpr std::string_view kPromoteOp = "promote_bt_file_for_priority_update";

// What the file's data file holds at [offset, offset + dst.size()), zeros
// beyond its end or without one; `complete_piece` refuses a short file.
Status readDataFile(const StoreFile& f, int64_t offset, std::span<char> dst, bool complete_piece) {
  std::fill(dst.begin(), dst.end(), 0);
  auto form = detail::ActiveTaskDataFilePath(f);
  if (!form) return Fail(form.error());
  if (!form->present) return Ok();
  auto fd = detail::OpenRegularTaskDataFile(f, form->path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  IoResult r = detail::PreadFull(fd->get(), dst, offset);
  Error closed = ErrOf(detail::CloseFd(*fd));
  if (r.err && r.err != ErrEndOfFile) return Fail(Error::Join({r.err, closed}));
  if (r.err == ErrEndOfFile && complete_piece) {
    return Fail(Errorf("更新文件选择时完成 Piece 的数据不完整: {}", form->path));
  }
  return detail::StatusOf(closed);
}

const BoundaryRange* sameRange(const StoreFile& f, int64_t offset, int64_t length) {
  for (const auto& r : f.boundaries) {
    if (r->file_offset == offset && r->Length() == length) return r.get();
  }
  return nullptr;
}

std::string bytesOf(const BoundaryRange& r) {
  std::shared_lock lock(r.mu);
  return std::string(r.data.begin(), r.data.end());
}

}  // namespace

bool PieceStore::rangeInCompletePieceLocked(const StoreFile& f, int64_t file_offset) const {
  return completion_.Complete(static_cast<int>((f.offset + file_offset) / piece_length_));
}

Result<std::vector<std::vector<std::unique_ptr<BoundaryRange>>>> PieceStore::carryBoundariesLocked(
    const std::vector<FilePlan>& plans) {
  std::vector<std::vector<std::unique_ptr<BoundaryRange>>> out(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    const StoreFile& f = files_[i];
    for (const BoundaryRangePlan& r : plans[i].boundary_ranges) {
      auto range = std::make_unique<BoundaryRange>(r.file_offset, r.length);
      std::span<char> dst(range->data);
      if (const BoundaryRange* old = f.selected ? nullptr : sameRange(f, r.file_offset, r.length)) {
        std::shared_lock lock(old->mu);
        std::memcpy(dst.data(), old->data.data(), dst.size());
      } else if (f.selected) {
        auto st = readDataFile(f, r.file_offset, dst, rangeInCompletePieceLocked(f, r.file_offset));
        if (!st) return Fail(st.error());
      } else {
        IoResult got = detail::ReadSkippedTaskDataFileAt(dst, r.file_offset, f);
        if (got.err) return Fail(got.err);
      }
      out[i].push_back(std::move(range));
    }
    if (f.selected || plans[i].selected) continue;
    // A file that stays skipped keeps the bytes of its complete pieces
    // that the new plan no longer holds: the engine goes on serving those
    // pieces, and the file itself is not to be written.
    for (const auto& old : f.boundaries) {
      const bool planned = std::any_of(plans[i].boundary_ranges.begin(), plans[i].boundary_ranges.end(),
                                       [&](const BoundaryRangePlan& k) {
                                         return k.file_offset == old->file_offset && k.length == old->Length();
                                       });
      if (planned || !rangeInCompletePieceLocked(f, old->file_offset)) continue;
      auto range = std::make_unique<BoundaryRange>(old->file_offset, old->Length(), /*kept_only=*/true);
      {
        std::shared_lock lock(old->mu);
        std::memcpy(range->data.data(), old->data.data(), range->data.size());
      }
      out[i].push_back(std::move(range));
    }
  }
  int64_t held = 0;
  for (const auto& ranges : out) {
    for (const auto& r : ranges) held += r->Length();
  }
  if (held > kMaxSkipBoundaryBytes) {
    return Fail(detail::MetadataLimit(fmt::format("skip 共享 Piece 边界超过内存上限 {}", kMaxSkipBoundaryBytes)));
  }
  return out;
}

Status PieceStore::prepareNewlySelectedLocked(StoreFile& f) {
  {
    auto part = detail::RegularFileState(f.PartPath(), f);
    if (!part) return Fail(part.error());
    auto final_state = detail::RegularFileState(f.final_path, f);
    if (!final_state) return Fail(final_state.error());
    if (part->present && final_state->present) {
      return Fail(Errorf("更新文件选择时 final 与 .part 同时存在: {}", f.final_path));
    }
  }
  auto form = detail::ActiveTaskDataFilePath(f);
  if (!form) return Fail(form.error());
  if (form->present && form->final) {
    auto state = detail::RegularFileState(f.final_path, f);
    if (!state) return Fail(state.error());
    bool demote = completion_.AnyIncomplete(f) || state->Size() != f.length;
    for (const auto& r : f.boundaries) {
      if (demote) break;
      std::string held = bytesOf(*r);
      std::string disk(held.size(), '\0');
      if (auto st = readDataFile(f, r->file_offset, disk, /*complete_piece=*/false); !st) return st;
      demote = disk != held;
    }
    if (!demote) return Ok();
    if (auto st = cache_.Release(f, /*flush=*/false); !st) return st;
    if (auto st = renameDataFile(f, f.final_path, f.PartPath()); !st) {
      return Fail(Wrapf("更新文件选择时降级文件 {} 失败: {}", Quote(f.final_path), st.error()));
    }
  }
  if (f.boundaries.empty() && !form->present) return Ok();
  {
    // The first write brings the .part to the file's full length.
    auto lease = cache_.Acquire(f, /*for_write=*/true);
    if (!lease) return Fail(lease.error());
    for (const auto& r : f.boundaries) {
      std::string held = bytesOf(*r);
      IoResult w = detail::PwriteFull((*lease)->fd(), held, r->file_offset);
      if (w.err) return Fail(w.err);
    }
  }
  return cache_.SyncAndClose(f);
}

Status PieceStore::promoteNewlySelectedLocked(const std::vector<size_t>& changed) {
  std::vector<StoreFile*> renames;
  std::vector<size_t> complete;
  for (size_t i : changed) {
    StoreFile& f = files_[i];
    if (!f.Counted() || completion_.FileRemaining()[i] != 0) continue;
    if (auto st = promoteFileLocked(f, renames); !st) return st;
    complete.push_back(i);
  }
  if (auto st = renameGroup(renames, /*promote=*/true); !st) return st;
  for (size_t i : complete) {
    const StoreFile& f = files_[i];
    auto state = detail::CaptureResumeFileState(f);
    if (!state) return Fail(state.error());
    if (state->kind != detail::kKindFinal || state->size != f.length) {
      return Fail(Errorf("完成文件状态与期望不一致: {}", f.final_path));
    }
    resume_files_[i] = std::move(*state);
    resume_trusted_[i] = 1;
  }
  return Ok();
}

Status PieceStore::UpdatePriorities(const std::vector<std::string>& priorities) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(Error::New("任务文件存储已关闭"));
  if (priorities.size() != files_.size()) {
    return Fail(Errorf("storage 文件优先级数 {} 与文件数 {} 不一致", priorities.size(), files_.size()));
  }
  std::vector<FilePlan> plans(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    const StoreFile& f = files_[i];
    const std::string& p = priorities[i];
    if (!IsKnownPriority(p)) {
      return Fail(Errorf("storage 收到未知文件优先级 {}", Quote(p)));
    }
    if (f.padding && p != kPrioritySkip) return Fail(Errorf("padding 文件必须保持 skip: {}", i));
    FilePlan& plan = plans[i];
    plan.offset = f.offset;
    plan.length = f.length;
    plan.begin_piece = f.begin_piece;
    plan.end_piece = f.end_piece;
    plan.selected = !f.padding && p != kPrioritySkip;
    plan.padding = f.padding;
  }
  auto ranges = PlanSkipBoundaryRanges(plans, piece_length_, piece_count_);
  if (!ranges) return Fail(ranges.error());
  std::vector<size_t> changed;
  for (size_t i = 0; i < files_.size(); ++i) {
    plans[i].boundary_ranges = std::move((*ranges)[i]);
    if (files_[i].selected != plans[i].selected) changed.push_back(i);
  }
  if (changed.empty()) return Ok();

  if (auto st = removeResumeStateLocked(); !st) {
    return Fail(report("invalidate_bt_resume_for_priority_update", resume_.Path(), st.error()));
  }
  for (size_t i : changed) {
    if (auto st = cache_.SyncAndClose(files_[i]); !st) {
      return Fail(report("close_bt_file_for_priority_update", files_[i].final_path, st.error()));
    }
  }
  auto carried = carryBoundariesLocked(plans);
  if (!carried) return Fail(report(kCarryOp, "", carried.error()));
  for (size_t i = 0; i < files_.size(); ++i) {
    StoreFile& f = files_[i];
    if (f.padding || f.length <= 0 || f.selected || !plans[i].selected) continue;
    if (Status st = prepareNewlySelectedLocked(f); !st) return Fail(report(kCarryOp, f.final_path, st.error()));
  }

  // Apply: from here on the new routes serve the pieces.
  resizeResumeRecordsLocked();
  for (size_t i = 0; i < files_.size(); ++i) {
    files_[i].selected = plans[i].selected;
    files_[i].boundaries = std::move((*carried)[i]);
  }
  for (size_t i : changed) {
    resume_files_[i] = {};
    resume_trusted_[i] = 0;
    completion_.UnpublishFile(i);  // until promoted below
  }
  completion_.Rebuild(files_);
  if (auto st = promoteNewlySelectedLocked(changed); !st) return Fail(report(kPromoteOp, "", st.error()));
  for (size_t i : changed) completion_.PublishFiles(files_, i, i + 1);
  return Ok();
}

}  // namespace qorv::torrent
