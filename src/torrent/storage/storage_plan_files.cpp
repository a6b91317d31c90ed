// Planning a torrent for a task's file list.

#include "torrent/core/error.h"
#include "torrent/core/task.h"
#include "torrent/storage/detail/metainfo_load.h"
#include "torrent/storage/storage_plan.h"

namespace qorv::torrent {

namespace {
constexpr int64_t kByteCountMax = std::numeric_limits<int64_t>::max();
constexpr std::string_view kPlanOp = "plan_bt_storage";
}  // namespace

// Checks each task file against its layout entry, derives its piece range and selection, then adds
// the boundary ranges. The result keeps the input order, so plan.files[i] describes files[i].
Result<StoragePlan> PlanStorageLayout(const std::vector<MetainfoFileLayout>& layout,
                                      const std::vector<File>& files, int64_t piece_length,
                                      int piece_count) {
  if (layout.size() != files.size()) {
    return Fail(detail::InvalidMetainfo(
        fmt::format("metainfo 文件数 {} 与任务文件数 {} 不一致", layout.size(), files.size())));
  }
  if (piece_length < 1) return Fail(detail::InvalidMetainfo("storage planner 收到无效 Piece 布局"));
  StoragePlan plan;
  plan.piece_length = piece_length;
  plan.piece_count = piece_count;
  plan.files.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    const MetainfoFileLayout& m = layout[i];
    // Index must equal the position, because results are matched by position from here on.
    if (f.Index != static_cast<int>(i) || f.Size != m.length || f.Padding != m.padding) {
      return Fail(detail::InvalidMetainfo(fmt::format("metainfo 文件 {} 与任务选择映射不一致", i)));
    }
    // A padding file marked for download is refused rather than quietly treated as skipped.
    if (m.padding && f.Priority != kPrioritySkip) {
      return Fail(NewError(kErrInvalidTask, kPlanOp, "", f.RelativePath,
                           Errorf("padding 文件必须保持 skip: {}", i)));
    }
    FilePlan p;
    p.offset = m.offset;
    p.length = m.length;
    // Offset 6 and length 8 with 4-byte pieces give begin 1 and end 4, that is pieces 1, 2 and 3.
    p.begin_piece = PieceFloor(m.offset, piece_length);
    p.end_piece = PieceCeil(m.offset + m.length, piece_length);
    p.padding = m.padding;
    p.selected = !m.padding && f.Priority != kPrioritySkip;
    if (p.selected) {
      // Compares against the room left before adding, since the sum itself could overflow.
      if (plan.materialization_bytes > kByteCountMax - m.length) {
        return Fail(detail::InvalidMetainfo("storage 物化预算溢出"));
      }
      plan.materialization_bytes += m.length;
    }
    plan.files.push_back(std::move(p));
  }
  // Needs the finished list: a skipped file may share a piece with a selected file that comes
  // after it.
  auto ranges = PlanSkipBoundaryRanges(plan.files, piece_length, piece_count);
  if (!ranges) return Fail(ranges.error());
  for (size_t i = 0; i < plan.files.size(); ++i) plan.files[i].boundary_ranges = std::move((*ranges)[i]);
  return plan;
}

// Validation comes first because it also supplies the piece count used for the layout.
Result<StoragePlan> PlanTaskStorage(const lt::torrent_info& info, const std::vector<File>& files) {
  auto pieces = detail::ValidatedPieceCount(info);
  if (!pieces) return Fail(pieces.error());
  return PlanStorageLayout(MetainfoLayout(info), files, info.piece_length(), *pieces);
}

// The raw bytes must pass validation before they are parsed into a torrent_info; PlanTaskStorage
// then checks the parsed info again.
Result<StoragePlan> PlanTaskStorageBytes(std::string_view metainfo, const std::vector<File>& files) {
  if (auto st = detail::ValidateTorrentBytes(metainfo); !st) return Fail(st.error());
  auto info = detail::LoadTorrentInfo(metainfo);
  if (!info) return Fail(NewError(kErrInvalidMetainfo, kPlanOp, "", "", info.error()));
  return PlanTaskStorage(**info, files);
}

}  // namespace qorv::torrent
