#pragma once
// The manager's record of one task (Manager::TaskRecord) and the name of
// its running execution (Manager::Execution, defined in bt_execution.h).
// Included by bt_manager.h only; read and changed under the manager's mu_.

#include <cstdint>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "torrent/core/task.h"

namespace qorv::torrent::detail {

struct BTExecution;

// Everything the manager keeps about one task, under its id in records_:
// one record, so that no part of a task can outlive or miss the others.
struct BTTaskRecord {
  explicit BTTaskRecord(Task t) : task(std::move(t)) {}
  Task task;  // the live record, never handed out (callers get Clones)
  // The running execution; null while the task does not run. The
  // records holding one are the active tasks.
  std::shared_ptr<BTExecution> execution;
  // When `task` was last saved on behalf of `execution`.
  WallTime progress_persisted_at{};
  // The start counter: grows by one at every start and never goes back
  // while the task exists; each execution carries its start's value.
  uint64_t generation = 0;
  // The next start comes from a recheck and skips the start policy.
  bool force_verification = false;
};

}  // namespace qorv::torrent::detail
