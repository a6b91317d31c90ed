#pragma once
// The download policy's arithmetic: which pieces each file touches, the
// per-piece priority the files give, the sequential window (the first
// wanted, incomplete pieces, covering 64 MiB and never fewer than 32), and
// the difference between two windows. Pure functions; LibtorrentTorrent applies
// their results to libtorrent. Thread-safe.

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "torrent/core/bt_engine_torrent.h"

namespace libtorrent {
class file_storage;
}
namespace lt = libtorrent;

namespace qorv::torrent {

// The window covers this many bytes of pieces...
inline constexpr int64_t kSequentialWindowBytes = int64_t{64} << 20;
// ...and never fewer pieces than this.
inline constexpr int kMinSequentialWindowPieces = 32;

// One piece of the window and the priority it gets ("normal" or "high").
struct SequentialPiecePolicy {
  int index = 0;
  FilePriority priority = FilePriority::kNormal;
  bool operator==(const SequentialPiecePolicy&) const = default;
};

// The pieces one file touches: [begin, end).
struct SequentialFilePieceRange {
  int begin = 0;
  int end = 0;
  bool operator==(const SequentialFilePieceRange&) const = default;
};

// What moves when the window changes: pieces that left it (in the old
// window's order) and entries that are new or changed priority (in the new
// window's order).
struct SequentialWindowDiff {
  std::vector<int> clear;
  std::vector<SequentialPiecePolicy> set;
};

// Pieces covering kSequentialWindowBytes, at least kMinSequentialWindowPieces;
// `piece_length` must be at least 1.
int SequentialWindowPieces(int64_t piece_length);

// The pieces each file of `files` touches. Files without bytes (empty files
// and pads) touch none: the task storage never selects a piece for them,
// so asking libtorrent for such a piece would only have its writes refused.
std::vector<SequentialFilePieceRange> SequentialFilePieceRanges(const lt::file_storage& files);

// Each piece's priority from the files over it: the highest among the files
// that want it, "skip" when none does. Fails for a range outside
// [0, piece_count), a bad priority, or lists of different lengths.
Result<std::vector<FilePriority>> PiecePrioritiesFromFiles(int piece_count,
                                                           const std::vector<SequentialFilePieceRange>& ranges,
                                                           const std::vector<FilePriority>& priorities);

// The window: in ascending piece order, the first `window` pieces that some
// file wants and that are not complete.
Result<std::vector<SequentialPiecePolicy>> SelectSequentialPieces(int piece_count,
                                                                  const std::vector<SequentialFilePieceRange>& ranges,
                                                                  const std::vector<FilePriority>& priorities,
                                                                  int window, const std::vector<bool>& complete);

SequentialWindowDiff DiffSequentialPiecePolicies(const std::vector<SequentialPiecePolicy>& old_window,
                                                 const std::vector<SequentialPiecePolicy>& new_window);

}  // namespace qorv::torrent
