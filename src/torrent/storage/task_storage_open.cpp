// TaskStorage: opening the torrent's storage.

#include <limits>

#include "base/logger.h"
#include "torrent/core/error.h"
#include "torrent/core/paths.h"
#include "torrent/storage/detail/file_state.h"
#include "torrent/storage/detail/paths.h"
#include "torrent/storage/detail/resume_restore.h"
#include "torrent/storage/storage_plan.h"
#include "torrent/storage/task_storage.h"

namespace qorv::torrent {

using detail::StoreFile;

namespace {

// At least one selected, non-padding file, and all of them complete (empty
// files count as complete).
bool selectionComplete(const std::vector<StoreFile>& files, const std::vector<uint8_t>& completed) {
  // Stays false when nothing is selected, so a checkpoint for an empty selection is treated as
  // partial.
  bool any = false;
  for (const auto& f : files) {
    if (!f.selected || f.padding) continue;
    any = true;
    // The length test matters because an empty file can still have a piece range: at offset 5 with
    // 4-byte pieces it gets begin 1 and end 2, though it needs no data from piece 1.
    for (int p = std::max(f.begin_piece, 0); f.length > 0 && p < f.end_piece; ++p) {
      if (static_cast<size_t>(p) >= completed.size() || !completed[static_cast<size_t>(p)]) return false;
    }
  }
  return any;
}

// A piece beyond the end of the flags counts as incomplete, and an empty range passes. Unlike
// selectionComplete, it makes no exception for zero-length files.
bool allPiecesComplete(const StoreFile& f, const std::vector<uint8_t>& completed) {
  for (int p = std::max(f.begin_piece, 0); p < f.end_piece; ++p) {
    if (static_cast<size_t>(p) >= completed.size() || !completed[static_cast<size_t>(p)]) return false;
  }
  return true;
}

}  // namespace

// Compares the persisted map with the metainfo, plans the layout, then builds the store's files in
// the same order. No file is created until the checks and the plan have passed.
Result<std::vector<StoreFile>> TaskStorage::layFilesLocked(const lt::torrent_info& info) {
  const lt::file_storage& fs = info.orig_files();
  if (fs.num_files() != static_cast<int>(files_.size())) {
    return Fail(openError(kErrInvalidMetainfo, "",
                          Errorf("metainfo 文件数 {} 与任务映射数 {} 不一致", fs.num_files(), files_.size())));
  }
  // The persisted map is checked file by file before the plan, so that a
  // file that differs is named with its own final path.
  int64_t previous_end = 0;
  for (size_t j = 0; j < files_.size(); ++j) {
    const OwnedFile& o = files_[j];
    const lt::file_index_t i(static_cast<int>(j));
    const int64_t offset = fs.file_offset(i);
    const int64_t length = fs.file_size(i);
    if (CleanPath(fs.file_path(i)) != o.source_path || length != o.size) {
      return Fail(openError(kErrInvalidMetainfo, o.final_path, Errorf("metainfo 文件 {} 与持久化映射不一致", j)));
    }
    // Gaps are allowed but overlaps are not: after a file ending at 10, offset 12 passes and 9
    // fails. The boundary planner depends on this. The sign test on length comes first so that the
    // subtraction cannot overflow.
    if (length < 0 || offset < 0 || offset < previous_end || offset > std::numeric_limits<int64_t>::max() - length) {
      return Fail(openError(kErrInvalidMetainfo, o.final_path, Errorf("文件 {} 的 torrent 偏移无效: {}", j, offset)));
    }
    previous_end = offset + length;
  }
  std::vector<File> plan_files;
  for (const OwnedFile& o : files_) {
    File f;
    f.Index = o.index;
    f.Size = o.size;
    f.Priority = o.priority;
    f.Padding = o.padding;
    // This is the path below the save root, not the task's own relative path; the planner uses it
    // only to name a file in an error.
    f.RelativePath = o.relative_path;
    plan_files.push_back(std::move(f));
  }
  auto plan = PlanTaskStorage(info, plan_files);
  if (!plan) return Fail(plan.error());

  std::vector<StoreFile> out;
  out.reserve(files_.size());
  for (size_t j = 0; j < files_.size(); ++j) {
    const OwnedFile& o = files_[j];
    const FilePlan& p = plan->files[j];
    StoreFile f;
    f.index = static_cast<int>(j);
    f.data_root = data_root_path_;
    // A borrowed pointer: root_ stays with this object and must outlive the store's use of it.
    f.root = root_.get();
    f.final_path = o.final_path;
    f.final_name = o.relative_path;
    f.offset = p.offset;
    f.length = p.length;
    f.begin_piece = p.begin_piece;
    f.end_piece = p.end_piece;
    f.selected = p.selected;
    f.padding = p.padding;
    for (const BoundaryRangePlan& r : p.boundary_ranges) {
      f.boundaries.push_back(std::make_unique<detail::BoundaryRange>(r.file_offset, r.length));
    }
    // No piece carries a byte for an empty file, so no write would ever create it.
    if (f.selected && !f.padding && f.length == 0) {
      if (auto st = detail::EnsureZeroLengthFinalFile(f); !st) {
        return Fail(NewError(kErrStorage, "create_zero_length_bt_file", task_id_, f.final_path, st.error()));
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Gives blank progress when there is no usable checkpoint, and restored progress otherwise. A
// checkpoint that cannot be read, decoded or matched to the files is not an error in itself: it is
// logged, removed and replaced by a full start. Only a failed removal makes the open fail.
Result<TaskStorage::Loaded> TaskStorage::loadCheckpointLocked(std::vector<StoreFile>& files, int piece_count,
                                                              int64_t piece_length) {
  Loaded out;
  out.completed.assign(static_cast<size_t>(piece_count), 0);
  out.resume_files.assign(files.size(), {});
  out.resume_trusted.assign(files.size(), 0);
  // Without a checkpoint location or an info hash there is nothing to tie saved progress to this
  // torrent; saving is skipped on the same condition.
  if (resume_.Empty() || (info_hash_v1_.empty() && info_hash_v2_.empty())) return out;

  auto discard = [&](std::string_view operation) -> Status {
    if (auto st = resume_.Remove(); !st) {
      return Fail(NewError(kErrStorage, operation, task_id_, resume_path_, st.error()));
    }
    return Ok();
  };
  auto bytes = resume_.Read();
  // Three outcomes meet here: a failed read, no checkpoint, and bytes to decode. Having no
  // checkpoint yields a default state, so it passes the error test below and returns blank without
  // a removal.
  Result<detail::ResumeState> state = bytes && *bytes ? detail::DecodeResumeState(**bytes)
                                                      : Result<detail::ResumeState>(detail::ResumeState{});
  if (!bytes || !state) {
    Logf("[BT Resume] 忽略不可用缓存: task={} err={}", task_id_, (!bytes ? bytes.error() : state.error()).Message());
    if (auto st = discard("discard_invalid_bt_resume_state"); !st) return Fail(st.error());
    return out;
  }
  if (!*bytes) return out;
  auto restored = detail::RestoreResumeState(task_id_, info_hash_v1_, info_hash_v2_, files, *state, piece_count,
                                             piece_length);
  if (!restored) {
    Logf("[BT Resume] 文件状态已变化，回退完整校验: task={} err={}", task_id_, restored.error().Message());
    if (auto st = discard("discard_changed_bt_resume_state"); !st) return Fail(st.error());
    return out;
  }
  out.completed = std::move(restored->completed);
  out.restored = true;
  for (size_t i = 0; i < files.size(); ++i) {
    // Trust is given only to files whose pieces are all complete. A partial file keeps its
    // restored pieces but starts untrusted, so a later save drops them unless its state has been
    // captured again.
    if (files[i].Counted() && allPiecesComplete(files[i], out.completed)) {
      out.resume_files[i] = state->files[i];
      out.resume_trusted[i] = 1;
    }
  }
  const bool complete = selectionComplete(files, out.completed);
  // Any one of three things owes a verification: the flag saved with the checkpoint, pieces pruned
  // during the restore, or a version 2 checkpoint with an incomplete selection. A complete version
  // 2 checkpoint with neither of the others owes none.
  out.owed = state->pending_verification || restored->pruned || (state->version == 2 && !complete);
  // A partial checkpoint serves one open only.
  if (!complete) {
    // If the removal fails the open fails too, so partial progress is not used while its
    // checkpoint is still on disk.
    if (auto st = discard("consume_partial_bt_resume_state"); !st) return Fail(st.error());
  }
  return out;
}

// Lays out the files, looks for data on disk, loads the checkpoint, then chooses between skipping
// and preparing a verification. The members are set only at the end, so a failed call leaves the
// storage unopened and it may be tried again.
Result<std::shared_ptr<PieceStore>> TaskStorage::Open(const ContextPtr& ctx, const lt::torrent_info* info) {
  if (Error err = CtxErr(ctx)) return Fail(err);
  if (!info) return Fail(openError(kErrInvalidMetainfo, "", Error::New("metainfo 不能为空")));
  std::lock_guard lock(mu_);
  if (closed_) return Fail(openError(kErrStorage, "", Error::New("任务存储已关闭")));
  if (opened_) return Fail(openError(kErrStorage, "", Error::New("任务存储已绑定 torrent")));

  auto files = layFilesLocked(*info);
  if (!files) return Fail(files.error());
  auto absent = detail::TaskDataFilesAbsent(*files);
  if (!absent) return Fail(NewError(kErrStorage, "inspect_initial_bt_data", task_id_, "", absent.error()));

  const int piece_count = info->num_pieces();
  const int64_t piece_length = info->piece_length();
  auto loaded = loadCheckpointLocked(*files, piece_count, piece_length);
  if (!loaded) return Fail(loaded.error());
  // A trusted checkpoint takes precedence, and absent data is considered only without one. A
  // restored checkpoint that owes verification, with files present, ends as kNone.
  SkipReason skip = loaded->restored && !loaded->owed ? SkipReason::kTrustedResume : SkipReason::kNone;
  if (skip == SkipReason::kNone && *absent) skip = SkipReason::kNoDataOnDisk;
  bool owed = false;
  if (skip == SkipReason::kNone) {
    // A verification re-hashes every piece, and each passing one is marked
    // complete (and its files promoted) again; restored completion kept
    // here would leave complete files demoted for good.
    loaded->completed.assign(static_cast<size_t>(piece_count), 0);
    // The records go together with the flags, since they describe files that the demotion below
    // may rename.
    loaded->resume_files.assign(files->size(), {});
    loaded->resume_trusted.assign(files->size(), 0);
    // The fallback applies to this demotion alone; the store further down receives the option as
    // it was given, even when empty.
    detail::RenameFn rename = options_.rename_file ? options_.rename_file : detail::ConfinedRename();
    if (auto st = detail::DemoteUnverifiedTaskFiles(*files, rename); !st) {
      return Fail(NewError(kErrStorage, "prepare_bt_verification_download", task_id_, "", st.error()));
    }
    // Differs from loaded->owed: it is set only when a verification will really run, so an open
    // with no data on disk passes false to the store.
    owed = true;
  }

  PieceStoreParams p;
  p.task_id = task_id_;
  p.info_hash_v1 = info_hash_v1_;
  p.info_hash_v2 = info_hash_v2_;
  p.resume = resume_;
  p.files = std::move(*files);
  p.piece_length = piece_length;
  p.piece_count = piece_count;
  p.total_size = info->orig_files().total_size();
  p.completed = std::move(loaded->completed);
  p.resume_files = std::move(loaded->resume_files);
  p.resume_trusted = std::move(loaded->resume_trusted);
  p.verification_pending = owed;
  p.reporter = reporter_;
  p.max_open_handles = options_.max_open_handles;
  p.rename_file = options_.rename_file;
  // The steps that can return an error are over by now, so store, reason and opened flag change
  // together under the lock.
  store_ = std::make_shared<PieceStore>(std::move(p));
  skip_reason_ = skip;
  opened_ = true;
  return store_;
}

}  // namespace qorv::torrent
