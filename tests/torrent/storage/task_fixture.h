#pragma once
// A task over a torrent generated with libtorrent, as the task core would
// record it, with its data folder (the metainfo folder holding the .torrent
// and the checkpoint) and an empty save folder; plus the torrent's bytes to
// write and check pieces with.

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "torrent/core/task.h"
#include "torrent/storage/task_storage.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::torrent::testing {

class TaskRig {
 public:
  // `priorities` per file of the content in order, pad files not counted
  // ("" or missing: "normal"; pads are always "skip").
  explicit TaskRig(const TorrentRecipe& recipe, std::vector<std::string> priorities = {});

  const GeneratedTorrent& torrent() const { return torrent_; }
  const lt::torrent_info& info() const { return *torrent_.info; }
  Task& task() { return task_; }
  const std::string& save_root() const { return save_root_; }
  const std::string& metainfo_dir() const { return metainfo_dir_; }
  std::string ResumePath() const { return TaskResumePath(&task_); }
  // The final path of metainfo file i.
  std::string FinalPath(int i) const;
  // The torrent's byte space (pads as zeros).
  const std::string& Bytes() const { return bytes_; }
  // The bytes content file i (in the torrent's own order) must end up with.
  std::string FileBytes(int i) const {
    const lt::file_storage& files = info().orig_files();
    const lt::file_index_t f(i);
    return bytes_.substr(static_cast<size_t>(files.file_offset(f)), static_cast<size_t>(files.file_size(f)));
  }
  std::string PieceBytes(int piece) const;

  // Builds and opens a storage for the task; fails the test on an error.
  std::unique_ptr<TaskStorage> NewStorage(TaskStorageOptions options = {});
  // Writes every given piece that a selected file touches and that is not
  // complete yet, and marks it complete.
  void Download(PieceStore& store, const std::vector<int>& pieces) const;
  void DownloadAll(PieceStore& store) const;
  // The pieces that file i touches.
  std::vector<int> PiecesOf(int file) const;
  // Places the generated content in the save root under final names.
  void CopyContentToSaveRoot() const;

 private:
  qorv::testing::TempDir source_;
  qorv::testing::TempDir data_;
  GeneratedTorrent torrent_;
  Task task_;
  std::string save_root_;
  std::string metainfo_dir_;
  std::string bytes_;
};

// A task's storage opened over a fresh rig; fails the test when it does not open.
struct OpenedTask {
  TaskRig rig;
  std::unique_ptr<TaskStorage> storage;
  std::shared_ptr<PieceStore> store;
  explicit OpenedTask(const TorrentRecipe& recipe, std::vector<std::string> priorities = {});
  // Every complete piece reads and hashes as the torrent's own bytes.
  void ExpectCompletePiecesIntact(const std::string& when);
  // The regular files under the save root, relative to it, sorted.
  std::vector<std::string> Files() const;
};

// SHA-1 of a piece read through the store's hash copy.
std::string HashedPiece(PieceStore& store, int piece);
// The piece read back through ReadAt.
std::string ReadPiece(PieceStore& store, int piece);

}  // namespace qorv::torrent::testing
