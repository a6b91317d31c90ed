/*
 * Turns byte offsets into piece ranges and works out which bytes of skipped files must be held in
 * memory. The boundary planner first marks each piece that a selected file touches, then tests the
 * edge pieces of each skipped file against those marks. It relies on begin_piece and end_piece
 * having been derived with PieceFloor and PieceCeil, and on files that do not overlap. The
 * functions keep no state between calls, and bad layouts come back as errors.
 */
#include "torrent/storage/storage_plan.h"

#include <algorithm>
#include <limits>

#include "torrent/core/error.h"
#include "torrent/storage/detail/metainfo_load.h"

namespace qorv::torrent {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

}  // namespace

int PieceFloor(int64_t offset, int64_t piece_length) { return static_cast<int>(offset / piece_length); }

// Adds one for a remainder instead of rounding end up first, which could overflow. With 4-byte
// pieces, end 8 gives 2 and end 10 gives 3.
int PieceCeil(int64_t end, int64_t piece_length) {
  return static_cast<int>(end / piece_length + (end % piece_length != 0 ? 1 : 0));
}

// For a budget of 100, completed 130 gives 0 and completed -5 gives 100.
int64_t StoragePlan::RemainingMaterializationBytes(int64_t completed_bytes) const {
  if (materialization_bytes < 1) return 0;
  return std::max<int64_t>(0, materialization_bytes - std::max<int64_t>(0, completed_bytes));
}

std::vector<MetainfoFileLayout> MetainfoLayout(const lt::torrent_info& info) {
  const lt::file_storage& fs = info.orig_files();
  std::vector<MetainfoFileLayout> out;
  out.reserve(static_cast<size_t>(fs.num_files()));
  for (lt::file_index_t i : fs.file_range()) {
    out.push_back({fs.file_offset(i), fs.file_size(i), fs.pad_file_at(i)});
  }
  return out;
}

// Example with 4-byte pieces: selected A holds bytes 0-5, skipped B holds 6-13. A marks pieces 0
// and 1; B spans pieces 1-3, so its edges are 1 and 3. Only piece 1 is marked, and B gets the
// range {0, 2}.
Result<std::vector<std::vector<BoundaryRangePlan>>> PlanSkipBoundaryRanges(
    const std::vector<FilePlan>& files, int64_t piece_length, int piece_count) {
  if (piece_length < 1 || piece_count < 0) {
    return Fail(detail::InvalidMetainfo("storage planner 收到无效 Piece 布局"));
  }
  std::vector<uint8_t> marked(static_cast<size_t>(piece_count), 0);
  for (const FilePlan& f : files) {
    if (!f.selected || f.padding) continue;
    for (int p = f.begin_piece; p < f.end_piece; ++p) {
      if (p < 0 || p >= piece_count) return Fail(detail::InvalidMetainfo("storage planner 文件 Piece 范围越界"));
      marked[static_cast<size_t>(p)] = 1;
    }
  }

  std::vector<std::vector<BoundaryRangePlan>> out(files.size());
  int64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const FilePlan& f = files[i];
    if (f.selected || f.padding || f.length <= 0) continue;
    const int lo = std::max(f.begin_piece, 0);
    const int hi = std::min(f.end_piece, piece_count);
    // Files never overlap, so every piece strictly inside a file's range
    // lies wholly in that file: only its first and last piece can be
    // shared with another file.
    const int edges[2] = {lo, hi - 1};
    // A file inside one piece has the same piece at both edges; counting it once avoids a
    // duplicate range.
    const int edge_count = hi - lo >= 2 ? 2 : (hi - lo == 1 ? 1 : 0);
    for (int e = 0; e < edge_count; ++e) {
      const int j = edges[e];
      if (!marked[static_cast<size_t>(j)]) continue;
      // This keeps the product below in range, and the next check does the same for start +
      // piece_length.
      if (j > kInt64Max / piece_length) return Fail(detail::InvalidMetainfo("storage planner Piece 偏移溢出"));
      const int64_t start = static_cast<int64_t>(j) * piece_length;
      if (start > kInt64Max - piece_length) {
        return Fail(detail::InvalidMetainfo("storage planner Piece 结束偏移溢出"));
      }
      const int64_t begin = std::max(f.offset, start);
      const int64_t end = std::min(start + piece_length, f.offset + f.length);
      if (end <= begin) continue;
      // The total runs across all skipped files, so the limit holds for the task and not per file.
      if (total + (end - begin) > kMaxSkipBoundaryBytes) {
        return Fail(detail::MetadataLimit(fmt::format("skip 共享 Piece 边界超过内存上限 {}", kMaxSkipBoundaryBytes)));
      }
      out[i].push_back({begin - f.offset, end - begin});
      total += end - begin;
    }
  }
  return out;
}

}  // namespace qorv::torrent
