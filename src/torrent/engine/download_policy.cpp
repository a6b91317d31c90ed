/*
 * Turns a torrent's file layout and per-file priorities into the pieces to fetch first. File
 * ranges and priorities merge into one priority per piece; the window then takes the leading
 * wanted, incomplete pieces, and the diff reduces two windows to the changes between them. Ranges
 * and priorities are parallel lists matched by file index, so both must keep the same file order.
 * No state is kept between calls.
 */
#include "torrent/engine/download_policy.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include <libtorrent/file_storage.hpp>

#include "base/quote.h"

namespace qorv::torrent {

namespace {

bool knownPriority(FilePriority p) {
  return p == FilePriority::kSkip || p == FilePriority::kNormal || p == FilePriority::kHigh;
}

// An unknown value is shown as its number, so an error message can still name it.
std::string priorityText(FilePriority p) {
  if (knownPriority(p)) return std::string(FilePriorityText(p));
  return std::to_string(static_cast<int>(p));
}

}  // namespace

int SequentialWindowPieces(int64_t piece_length) {
  // Division rounded up: 1.5 MiB pieces give 42 + 1 = 43, while 16 MiB pieces give 4, which the
  // minimum then raises to 32.
  const int64_t covering = (kSequentialWindowBytes - 1) / std::max<int64_t>(piece_length, 1) + 1;
  return static_cast<int>(std::max<int64_t>(kMinSequentialWindowPieces, covering));
}

std::vector<SequentialFilePieceRange> SequentialFilePieceRanges(const lt::file_storage& files) {
  const int64_t piece_length = std::max(files.piece_length(), 1);
  std::vector<SequentialFilePieceRange> out;
  out.reserve(static_cast<size_t>(files.num_files()));
  for (lt::file_index_t i : files.file_range()) {
    const int64_t offset = files.file_offset(i);
    const int64_t length = files.file_size(i);
    const int begin = static_cast<int>(offset / piece_length);
    // An empty range still takes a slot, so the output index stays equal to the file index.
    if (length <= 0 || files.pad_file_at(i)) {
      out.push_back({begin, begin});
      continue;
    }
    // The end rounds up to include a partly covered last piece: with 16-byte pieces, offset 10 and
    // length 10 give [0, 2). A file starting at byte 20 then begins at piece 1, so neighbours can
    // share a piece.
    out.push_back({begin, static_cast<int>((offset + length + piece_length - 1) / piece_length)});
  }
  return out;
}

Result<std::vector<FilePriority>> PiecePrioritiesFromFiles(int piece_count,
                                                           const std::vector<SequentialFilePieceRange>& ranges,
                                                           const std::vector<FilePriority>& priorities) {
  if (piece_count < 0 || ranges.size() != priorities.size()) return Fail(Errorf("顺序下载分片规划参数不一致"));
  std::vector<FilePriority> pieces(static_cast<size_t>(piece_count), FilePriority::kSkip);
  for (size_t f = 0; f < ranges.size(); ++f) {
    const auto [begin, end] = ranges[f];
    // An empty range at `piece_count` passes, as an empty file at the very end can produce one.
    if (begin < 0 || end < begin || end > piece_count) {
      return Fail(Errorf("文件 {} 的分片范围 [{},{}) 越界", f, begin, end));
    }
    const FilePriority p = priorities[f];
    if (!knownPriority(p)) return Fail(Errorf("文件 {} 的优先级 {} 无效", f, Quote(priorityText(p))));
    if (p == FilePriority::kSkip) continue;
    for (int i = begin; i < end; ++i) {
      FilePriority& cur = pieces[static_cast<size_t>(i)];
      // High overwrites anything and normal only replaces skip, so a shared piece gets the same
      // result in any file order.
      if (p == FilePriority::kHigh || cur == FilePriority::kSkip) cur = p;
    }
  }
  return pieces;
}

Result<std::vector<SequentialPiecePolicy>> SelectSequentialPieces(int piece_count,
                                                                  const std::vector<SequentialFilePieceRange>& ranges,
                                                                  const std::vector<FilePriority>& priorities,
                                                                  int window, const std::vector<bool>& complete) {
  if (piece_count < 0 || complete.size() != static_cast<size_t>(piece_count) || ranges.size() != priorities.size()) {
    return Fail(Errorf("顺序下载分片规划参数不一致"));
  }
  if (window <= 0) return Fail(Errorf("顺序下载分片窗口必须大于 0"));
  auto pieces = PiecePrioritiesFromFiles(piece_count, ranges, priorities);
  if (!pieces) return Fail(pieces.error());
  std::vector<SequentialPiecePolicy> out;
  out.reserve(static_cast<size_t>(std::min(window, piece_count)));
  // Only selected pieces use up the window: with window 2, piece 0 complete, 1 skipped and 2 to 4
  // normal, the result is 2 and 3.
  for (int i = 0; i < piece_count && static_cast<int>(out.size()) < window; ++i) {
    const FilePriority p = (*pieces)[static_cast<size_t>(i)];
    if (p != FilePriority::kSkip && !complete[static_cast<size_t>(i)]) out.push_back({i, p});
  }
  return out;
}

SequentialWindowDiff DiffSequentialPiecePolicies(const std::vector<SequentialPiecePolicy>& old_window,
                                                 const std::vector<SequentialPiecePolicy>& new_window) {
  std::unordered_map<int, FilePriority> before;
  before.reserve(old_window.size());
  for (const auto& e : old_window) before.emplace(e.index, e.priority);
  std::unordered_map<int, FilePriority> after;
  after.reserve(new_window.size());
  for (const auto& e : new_window) after.emplace(e.index, e.priority);

  SequentialWindowDiff d;
  for (const auto& e : old_window) {
    if (!after.contains(e.index)) d.clear.push_back(e.index);
  }
  for (const auto& e : new_window) {
    auto it = before.find(e.index);
    // A piece that stays but changes priority appears here only, not in `clear`: from {3 normal, 4
    // normal} to {4 high, 5 normal}, 3 is cleared and 4 and 5 are set.
    if (it == before.end() || it->second != e.priority) d.set.push_back(e);
  }
  return d;
}

}  // namespace qorv::torrent
