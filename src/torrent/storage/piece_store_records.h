#pragma once
// The records a PieceStore (piece_store.h) is built from and answers with:
// a piece as the engine addresses it, a completion report, a file's
// layout, the construction parameters and the accounting tests read.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "torrent/storage/detail/data_root.h"
#include "torrent/storage/detail/handle_cache.h"
#include "torrent/storage/detail/resume_state.h"
#include "torrent/storage/detail/store_file.h"
#include "torrent/storage/failure_reporter.h"

namespace qorv::torrent {

// One piece as the engine addresses it: [offset, offset + length) of the
// torrent's byte space.
struct PieceView {
  int index = 0;
  int64_t offset = 0;
  int64_t length = 0;
};

struct CompletionReport {
  Error err;
  bool known = false;
  bool complete = false;
};

// One file as the store lays it out (for the engine's binding checks).
struct StoreFileLayout {
  int index = 0;
  int64_t offset = 0;
  int64_t length = 0;
  bool selected = false;
  bool padding = false;
};

// What the store is built from; the storage front fills it at open.
struct PieceStoreParams {
  std::string task_id;
  std::string info_hash_v1;  // hex as the task record holds it; may be empty
  std::string info_hash_v2;
  detail::ResumeLocation resume;  // empty: no checkpoint is read, written or deleted
  std::vector<detail::StoreFile> files;  // in metainfo order; position == index
  int64_t piece_length = 0;
  int piece_count = 0;
  int64_t total_size = 0;  // the torrent's byte space, pads included
  std::vector<uint8_t> completed;  // one flag per piece (shorter: the rest clear)
  std::vector<detail::ResumeFileState> resume_files;  // one per file, or empty
  std::vector<uint8_t> resume_trusted;
  bool verification_pending = false;
  std::shared_ptr<FailureReporter> reporter;  // may be null: nothing is reported
  int64_t max_open_handles = detail::HandleCache::kDefaultMaxOpenHandles;
  detail::RenameFn rename_file;  // replaces the confined rename (tests); empty: none
};

// The completion accounting as the store keeps it (PieceStore::Accounting,
// for tests).
struct PieceStoreAccounting {
  std::vector<int> file_remaining;
  std::vector<bool> selected_pieces;
  int selected_remaining = 0;
};

}  // namespace qorv::torrent
