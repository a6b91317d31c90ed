#pragma once
// The task storage's services as the BitTorrent task manager (bt_manager.h)
// uses them: the plan's byte count, the save-folder preflight and the
// checkpoint path. Implemented by the storage library and plugged in by the
// wiring code, since the core library never links the storage. Called from
// several threads; must be thread-safe and must never call back into the
// manager.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

class TaskStorageServices {
 public:
  virtual ~TaskStorageServices() = default;
  // The bytes a task's selected, non-padding files occupy once complete,
  // planned from its stored metainfo and its file list (one File per
  // metainfo file, in order). Coded errors (BT_INVALID_METAINFO,
  // BT_INVALID_TASK, BT_METADATA_LIMIT) for a metainfo or file list that
  // cannot be planned. No effect on disk.
  virtual Result<int64_t> PlanMaterializationBytes(std::string_view metainfo,
                                                   const std::vector<File>& files) const = 0;
  // Checks that `save_root` can take `bytes` more: creates it, opens it
  // confined, checks the free space with the reserve and proves it
  // writable with a probe file it removes again. BT_INVALID_PATH or
  // BT_STORAGE_ERROR.
  virtual Status Preflight(std::string_view save_root, int64_t bytes) const = 0;
  // The path of the task's resume checkpoint: its cleaned metainfo_ref
  // followed by ".resume"; "" when the reference is blank.
  virtual std::string ResumePath(const Task& task) const = 0;
};

}  // namespace qorv::torrent
