#pragma once
// The BitTorrent task record in the JSON form the task database keeps it
// (bucket bt_tasks_v1, task_store_layout.h): the store's coded failure,
// the record check run on every record saved or loaded, and the schema
// upgrade of an older record. Defined with the store's BitTorrent
// operations (lmdb_task_store_bt.cpp). Pure functions, callable from any
// thread.

#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace qorv::manager {

// The coded BitTorrent failure the store's BitTorrent operations return
// (an Error payload, read with Error::As<BTStoreError>()). Its text is
// "<code> (<operation>): <cause>", like the BitTorrent core's coded error.
struct BTStoreError {
  std::string code;       // "BT_PERSISTENCE_ERROR" or "BT_INVALID_TASK"
  std::string operation;  // "save_bt_task", "load_bt_task", ...
  std::string task_id;    // empty when the failure concerns no one task
};
Error NewBTStoreError(std::string code, std::string operation, std::string task_id, Error cause);

// Checks one BitTorrent record before it is saved and after it is loaded
// (after the schema upgrade). The default accepts a JSON object with a
// non-blank "id" and schema_version 1.
using BTTaskValidator = std::function<Status(const Json& task)>;
Status DefaultBTTaskValidator(const Json& task);

// Upgrades a decoded BitTorrent record in place: schema_version 0 becomes
// 1, an empty task_type "bt", an empty discovery_mode "pt" for a private
// record and "bt" otherwise. Gives whether anything changed.
bool MigrateLoadedBTTaskJson(Json& task);

}  // namespace qorv::manager
