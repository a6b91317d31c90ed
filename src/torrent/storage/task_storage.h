#pragma once
// TaskStorage: the storage of one task for one execution.
//
// The engine adapter builds it when it adds a task (New), opens the
// torrent's storage once it has the torrent's info (Open), hands the piece
// store to the engine's disk back-end, and gives the storage back to the
// task core, which closes it when the execution stops (Close). Open checks
// the metainfo against the task's persisted file map, lays the files over
// the save root, loads the resume checkpoint, decides whether the initial
// verification may be skipped (SkipReason) and prepares the files for one
// when it may not.
//
// Threads: every method is safe from any thread. mu_ guards the open state;
// Open holds it throughout (a close that starts meanwhile waits), the
// forwarders hold it only to read the piece store and call it without it,
// so mu_ is never held while waiting for the piece store's lock. Close runs
// once; later calls return its result. The storage owns the data root and
// the failure reporter; the piece store is shared with the engine.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "base/context.h"
#include "base/error.h"
#include "torrent/core/task.h"
#include "torrent/storage/detail/data_root.h"
#include "torrent/storage/failure_reporter.h"
#include "torrent/storage/piece_store.h"

namespace qorv::torrent {

// Why the initial verification may be skipped.
enum class SkipReason : uint8_t {
  kNone = 0,            // the initial verification must run
  kTrustedResume = 1,   // a restored checkpoint owes no verification
  kNoDataOnDisk = 2,    // no selected file has data yet
};

struct TaskStorageOptions {
  // The task manager's metainfo folder: a checkpoint path outside it is
  // never read, written or deleted.
  std::string metainfo_dir;
  int64_t max_open_handles = detail::HandleCache::kDefaultMaxOpenHandles;
  // Replaces the confined rename of promotions and demotions (tests).
  detail::RenameFn rename_file;
};

// The path of a task's checkpoint: metainfo_ref cleaned, followed by
// ".resume"; empty without a task or with a blank reference.
std::string TaskResumePath(const Task* task);

class TaskStorage {
 public:
  // Checks the task's delete manifest and save root, creates the save root
  // (0755) and opens it as the data root, and maps every file to its final
  // path. Nothing else touches the disk.
  static Result<std::unique_ptr<TaskStorage>> New(const Task* task, TaskStorageOptions options = {});
  ~TaskStorage();
  TaskStorage(const TaskStorage&) = delete;
  TaskStorage& operator=(const TaskStorage&) = delete;

  // Opens the torrent's storage (once): `info` must list the task's files
  // in order (orig_files(), pads included). Gives the piece store.
  Result<std::shared_ptr<PieceStore>> Open(const ContextPtr& ctx, const lt::torrent_info* info);
  Status Close();

  SkipReason InitialVerificationSkipReason() const;
  Status CompleteInitialVerification();
  Status UpdatePriorities(const std::vector<std::string>& priorities);
  const std::shared_ptr<FailureChannel>& StorageFailures() const { return reporter_->Failures(); }
  // The piece store once opened; null before.
  std::shared_ptr<PieceStore> Store() const;

  const std::string& TaskID() const { return task_id_; }
  const std::string& DataRootPath() const { return data_root_path_; }
  const std::string& ResumePath() const { return resume_path_; }

 private:
  // The persisted mapping of one file.
  struct OwnedFile {
    int index = 0;
    std::string source_path;  // cleaned
    int64_t size = 0;
    std::string final_path;
    std::string relative_path;
    std::string priority;
    bool padding = false;
  };

  TaskStorage() = default;
  Error openError(std::string_view code, std::string_view path, Error cause) const;
  Result<std::vector<detail::StoreFile>> layFilesLocked(const lt::torrent_info& info);
  struct Loaded {
    std::vector<uint8_t> completed;
    std::vector<detail::ResumeFileState> resume_files;
    std::vector<uint8_t> resume_trusted;
    bool owed = false;
    bool restored = false;
  };
  Result<Loaded> loadCheckpointLocked(std::vector<detail::StoreFile>& files, int piece_count, int64_t piece_length);

  // ---- Set at construction. ----
  std::string task_id_;
  std::string info_hash_v1_;
  std::string info_hash_v2_;
  std::string resume_path_;
  detail::ResumeLocation resume_;
  std::string data_root_path_;
  std::unique_ptr<detail::DataRoot> root_;
  std::vector<OwnedFile> files_;
  std::shared_ptr<FailureReporter> reporter_;
  TaskStorageOptions options_;

  mutable std::mutex mu_;
  // ---- Guarded by mu_. ----
  bool closed_ = false;
  bool opened_ = false;
  SkipReason skip_reason_ = SkipReason::kNone;
  std::shared_ptr<PieceStore> store_;

  std::once_flag close_once_;
  Error close_err_;  // written once inside close_once_
};

}  // namespace qorv::torrent
