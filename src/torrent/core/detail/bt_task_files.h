#pragma once
// BTTaskFiles: the files a BitTorrent task owns besides its record, as the
// manager's commands reach them. The stored metainfo and the resume
// checkpoint live below the manager's metainfo folder and are read,
// written and removed through RootDir confined to it; the data is removed
// along the task's path manifest; the storage services give the bytes a
// task still needs and check its save folder.
//
// Set at construction and never changed: safe from any thread.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "torrent/core/bt_storage_services.h"
#include "torrent/core/task.h"

namespace qorv::torrent::detail {

class BTTaskFiles {
 public:
  // The metainfo folder's mode when it is created.
  static constexpr mode_t kDirMode = 0700;

  // `metainfo_dir` absolute and clean; `storage` not null.
  BTTaskFiles(std::string metainfo_dir, std::shared_ptr<const TaskStorageServices> storage);

  const std::string& MetainfoDir() const { return metainfo_dir_; }
  const TaskStorageServices& Storage() const { return *storage_; }

  // The save folder can take `bytes` more; BT_INVALID_PATH or
  // BT_STORAGE_ERROR coded with `operation`.
  Status Preflight(std::string_view operation, const std::string& task_id, const std::string& save_root,
                   int64_t bytes) const;
  // The bytes a start or a selection change still needs on disk.
  Result<int64_t> RemainingBytes(std::string_view metainfo, const Task& task) const;

  Result<std::string> ReadMetainfo(const Task* task) const;
  Status WriteMetainfo(const std::string& path, std::string_view bytes) const;
  // Removes the checkpoint, then the metainfo file; missing ones are fine.
  Status RemoveMetainfo(const Task& task) const;
  Status RemoveResumeState(const Task& task, std::string_view operation, std::string_view code) const;
  // Removes the manifest's data paths below its data root; gives the ones
  // it removed.
  static Result<std::vector<std::string>> DeleteData(const Task& task);

 private:
  const std::string metainfo_dir_;
  const std::shared_ptr<const TaskStorageServices> storage_;
};

}  // namespace qorv::torrent::detail
