#pragma once
// Storage planning: how a torrent's files lie over its pieces.
//
// The planner decides which files are written (the selected ones: not
// "skip", not padding), counts the bytes they occupy once complete, and
// finds the bytes of skipped files that share a piece with a selected file:
// those are held in memory (boundary ranges) so that the shared piece can
// still be hashed and served, at most 128 MiB per task.
//
// The storage front plans when a torrent's storage opens, the priority
// update re-plans the boundary ranges, and the task core plans from the
// stored metainfo to learn how much room the preflight must find
// (PlanTaskStorageBytes). Plans are plain values; every function here is
// stateless and safe from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "base/error.h"

namespace qorv::torrent {

struct File;  // torrent/core/task.h

// The memory a task may hold for skipped files' shares of pieces.
inline constexpr int64_t kMaxSkipBoundaryBytes = 134217728;  // 128 MiB

// A skipped file's share of one piece that it shares with a selected file.
struct BoundaryRangePlan {
  int64_t file_offset = 0;  // within the file
  int64_t length = 0;
  bool operator==(const BoundaryRangePlan&) const = default;
};

struct FilePlan {
  int64_t offset = 0;  // start in the torrent's byte space
  int64_t length = 0;
  int begin_piece = 0;  // floor(offset / piece length)
  int end_piece = 0;    // ceil((offset + length) / piece length)
  bool selected = false;
  bool padding = false;
  std::vector<BoundaryRangePlan> boundary_ranges;
};

struct StoragePlan {
  std::vector<FilePlan> files;    // one per metainfo file, in order
  int64_t materialization_bytes = 0;  // the selected files' sizes summed
  int64_t piece_length = 0;
  int piece_count = 0;

  // materialization_bytes less the bytes already completed (negative counts
  // as 0), never below 0.
  int64_t RemainingMaterializationBytes(int64_t completed_bytes) const;
};

// One metainfo file as the engine lays it out.
struct MetainfoFileLayout {
  int64_t offset = 0;
  int64_t length = 0;
  bool padding = false;
};

// The layout of a torrent's files (orig_files(), pads included), in order.
std::vector<MetainfoFileLayout> MetainfoLayout(const lt::torrent_info& info);

// Plans a torrent for a task's file list (one File per metainfo file, in
// metainfo order). The info dictionary is validated first.
Result<StoragePlan> PlanTaskStorage(const lt::torrent_info& info, const std::vector<File>& files);
// The same from the raw .torrent bytes (the task core's form).
Result<StoragePlan> PlanTaskStorageBytes(std::string_view metainfo, const std::vector<File>& files);

// Plans a validated layout; the part of PlanTaskStorage after validation.
Result<StoragePlan> PlanStorageLayout(const std::vector<MetainfoFileLayout>& layout,
                                      const std::vector<File>& files, int64_t piece_length,
                                      int piece_count);

// The boundary ranges of every file (empty lists for selected and padding
// files) for the selection in `files`.
Result<std::vector<std::vector<BoundaryRangePlan>>> PlanSkipBoundaryRanges(
    const std::vector<FilePlan>& files, int64_t piece_length, int piece_count);

// floor(offset / piece_length) and ceil((offset + length) / piece_length);
// piece_length must be above 0.
int PieceFloor(int64_t offset, int64_t piece_length);
int PieceCeil(int64_t end, int64_t piece_length);

}  // namespace qorv::torrent
