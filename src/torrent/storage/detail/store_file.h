#pragma once
// The records of one task's data files, shared by every part of the piece
// store: the file record, the in-memory share of a skipped file in a piece
// it shares with a selected file, and the handle-cache slot.
//
// A data file has exactly two names, its final path and its part path (the
// final path followed by ".part"), never both on disk at once. Every access
// goes through the task's confined data root.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "torrent/core/root_dir.h"

namespace qorv::torrent::detail {

class DataRoot;

inline constexpr std::string_view kPartSuffix = ".part";

// A skipped file's bytes of one piece that also belongs to a selected file.
// Its lock is the innermost lock of the storage: nothing is taken under it.
struct BoundaryRange {
  BoundaryRange(int64_t offset, int64_t length, bool kept_only = false)
      : file_offset(offset), kept(kept_only), data(static_cast<size_t>(length), 0) {}

  const int64_t file_offset;  // within the skipped file
  // Bytes of a complete piece that no selected file shares any more, held
  // so that the piece still reads as verified without writing them into
  // the skipped file. Not part of the plan, so never checkpointed: a
  // restart finds the piece without a selected file and drops it anyway.
  const bool kept;
  mutable std::shared_mutex mu;
  std::vector<char> data;  // guarded by mu; its size never changes

  int64_t Length() const { return static_cast<int64_t>(data.size()); }
  int64_t End() const { return file_offset + Length(); }
};

// The handle-cache slot of one data file (see handle_cache.h).
struct FileRuntime {
  std::mutex mu;
  // All guarded by mu.
  UniqueFd handle;
  std::string path;        // the path `handle` was opened through; "" without one
  bool writable = false;   // opened read-write: every .part handle
  bool dirty = false;      // opened for a write, or a write handed out, since cached
  int64_t users = 0;       // hand-outs not yet released
  std::chrono::steady_clock::time_point last_use{};
};

// One file of a torrent as the piece store sees it. Owned by the store (or
// by the storage front while it opens the torrent); the data root outlives
// it.
struct StoreFile {
  int index = 0;                  // position in the torrent's file list
  std::string data_root;          // the save root, absolute and clean
  const DataRoot* root = nullptr;  // the confined handle on data_root
  std::string final_path;         // absolute, clean
  std::string final_name;         // final_path relative to data_root, "/"-separated
  int64_t offset = 0;             // start in the torrent's byte space
  int64_t length = 0;
  int begin_piece = 0;  // [begin_piece, end_piece): the pieces the file touches
  int end_piece = 0;
  bool selected = false;  // not "skip" and not padding
  bool padding = false;
  std::vector<std::unique_ptr<BoundaryRange>> boundaries;  // skipped, non-padding files only
  std::unique_ptr<FileRuntime> runtime = std::make_unique<FileRuntime>();

  std::string PartPath() const { return final_path + std::string(kPartSuffix); }
  std::string PartName() const { return final_name + std::string(kPartSuffix); }
  int64_t End() const { return offset + length; }
  bool HasPiece(int piece) const { return piece >= begin_piece && piece < end_piece; }
  // Selected, not padding and not empty: the files whose pieces count.
  bool Counted() const { return selected && !padding && length > 0; }
};

// What a look at one name of a data file found.
struct FileState {
  bool present = false;
  struct stat info {};

  int64_t Size() const { return static_cast<int64_t>(info.st_size); }
  int64_t ModifiedUnixNano() const {
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  }
};

}  // namespace qorv::torrent::detail
