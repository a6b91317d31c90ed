#pragma once
// What the BitTorrent task manager is built over, from the manager's side:
// the task database's BitTorrent bucket as the task core's record store,
// and the task storage library's planning, preflight and checkpoint naming
// as the task core's storage services.
//
// LmdbBTTaskStore reaches the database through a getter, so it follows the
// manager's store (none once shutdown or a factory reset closed it: every
// call then fails "任务数据库已关闭"). Records cross as JSON; the store's
// own coded failures become the task core's coded errors with the same
// code, operation and task id. Thread-safe like the database itself.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manager/lmdb_task_store.h"
#include "torrent/core/bt_record_store.h"
#include "torrent/core/bt_storage_services.h"

namespace qorv::manager {

class LmdbBTTaskStore final : public torrent::Store {
 public:
  using StoreGetter = std::function<std::shared_ptr<LmdbTaskStore>()>;
  explicit LmdbBTTaskStore(StoreGetter store) : store_(std::move(store)) {}

  Result<std::vector<torrent::Task>> LoadBTTasks() override;
  Status SaveBTTask(const torrent::Task& task) override;
  Status DeleteBTTask(const std::string& id) override;
  Result<std::optional<torrent::Task>> LoadBTTask(const std::string& id) override;

 private:
  Result<std::shared_ptr<LmdbTaskStore>> open() const;
  const StoreGetter store_;
};

// The record check the database runs on every BitTorrent record it saves
// or loads: the typed record's own validation after decoding.
Status ValidateBTTaskJson(const Json& task);

class BTStorageServices final : public torrent::TaskStorageServices {
 public:
  Result<int64_t> PlanMaterializationBytes(std::string_view metainfo,
                                           const std::vector<torrent::File>& files) const override;
  Status Preflight(std::string_view save_root, int64_t bytes) const override;
  std::string ResumePath(const torrent::Task& task) const override;
};

}  // namespace qorv::manager
