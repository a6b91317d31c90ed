#pragma once
// What the BitTorrent task manager (bt_manager.h) is built with and what
// its commands take and give besides the records of records.h: the
// construction options, the reconfiguration request, a task with an
// error, the task id generator and the file-selection rule.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "torrent/core/bt_callbacks.h"
#include "torrent/core/bt_download_engine.h"
#include "torrent/core/bt_record_store.h"
#include "torrent/core/bt_storage_services.h"
#include "torrent/core/records.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// Defaults of the manager's limits and intervals.
inline constexpr int kDefaultMaxActiveTasks = 5;
inline constexpr std::chrono::seconds kDefaultStopTimeout{30};
inline constexpr std::chrono::seconds kDefaultStatsInterval{1};
inline constexpr std::chrono::seconds kDefaultProgressPersistInterval{5};
// Pages of the details query.
inline constexpr int kMaxDetailPieceLimit = 500;

struct ManagerOptions {
  ContextPtr context;                                   // parent; null: background
  std::shared_ptr<Store> store;                         // required
  std::string metainfo_dir;                             // required; created 0700
  PreviewResolver resolve_preview;                      // null: no task can be created
  PreviewRemover remove_preview;                        // may be null
  SeedPolicyProvider seed_policy;                       // null: seeding off
  DownloadEngineFactory engine_factory;                 // null: no task can run
  TaskUpdateHandler on_task_updated;                    // may be null
  TasksUpdateHandler on_tasks_updated;                  // may be null
  int max_active_tasks = 0;                             // < 1: 5
  Duration stop_timeout{0};                             // <= 0: 30 s
  Duration stats_interval{0};                           // <= 0: 1 s
  Duration progress_persist_interval{0};                // <= 0: 5 s
  std::shared_ptr<Clock> clock;                         // null: the real clock
  TaskIDGenerator new_id;                               // null: NewTaskID
  std::shared_ptr<const TaskStorageServices> storage;  // required
};

struct EngineReconfigureOptions {
  int max_active_tasks = 0;  // the new active limit; < 1 means 5
  bool resume_active = false;  // restart the stopped tasks after the commit
  // Commits the new settings while no task runs and no engine exists.
  // Must not call the manager.
  std::function<Status()> apply;
};

// A task together with an error: a created task whose start failed, an
// updated task whose policy did not reach the engine.
struct TaskResult {
  std::optional<Task> task;
  Error error;
};

// "bt_" followed by 24 lower-case hex digits from 12 random bytes.
Result<std::string> NewTaskID();

// Lays `selections` over the task's files (BT_INVALID_TASK "update_bt_task"
// for an unknown or repeated index, an unknown priority, a selected
// padding file or nothing selected) and recomputes the selected sizes; a
// finished task that the change makes incomplete, or that gets a newly
// selected file, is paused with its data to be checked at the next start.
// Changes `task` in place, which must be the caller's own copy.
Status applyTaskDownloadPolicy(Task& task, const std::vector<FileSelection>& selections, bool sequential,
                               WallTime at);

}  // namespace qorv::torrent
