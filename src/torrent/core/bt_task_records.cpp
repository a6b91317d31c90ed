// The task records: lookups of records_, the execution a record holds and
// the marking of every running task when all of them stop together.

#include <utility>

#include "torrent/core/detail/bt_execution.h"

namespace qorv::torrent {

// The result points into records_, so use it only while the lock is held and the record has not
// been erased.
const Manager::TaskRecord* Manager::findLocked(const std::string& id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

Manager::TaskRecord* Manager::findForWriteLocked(const std::string& id) {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

int Manager::activeCountLocked() const {
  int n = 0;
  for (const auto& [id, r] : records_) {
    if (r.execution) ++n;
  }
  return n;
}

// Lets late work recognise that it is outdated: after a restart from generation 3 to 4, a check
// with 3 is false, as is any check once the execution is gone.
bool Manager::isCurrentLocked(const std::string& id, uint64_t generation) const {
  const TaskRecord* r = findLocked(id);
  return r && r->execution && r->execution->generation == generation;
}

bool Manager::isThisExecutionLocked(const std::string& id, const ExecutionPtr& exec) const {
  const TaskRecord* r = findLocked(id);
  return r && r->execution && r->execution == exec;
}

// Removes the execution only if it is still the one given, so a late end cannot drop its
// successor. Only the call that removed it gets true.
bool Manager::endExecutionLocked(const std::string& id, const ExecutionPtr& exec) {
  TaskRecord* r = findForWriteLocked(id);
  if (!r || !r->execution || r->execution != exec) return false;
  r->execution.reset();
  return true;
}

Manager::StoppingAll Manager::markAllStoppingLocked() {
  StoppingAll all;
  const WallTime at = now();
  for (auto& [id, r] : records_) {
    if (!r.execution) continue;
    all.executions.emplace(id, r.execution);
    Task& t = r.task;
    // The execution is already collected above, so a task being deleted is still stopped, but its
    // status and time stay as they are and it is absent from marked.
    if (detail::statusIn(t.Status, {kStatusDeleting, kStatusDeleteFailed})) continue;
    if (t.Status == kStatusSeeding) {
      all.seeding.insert(id);
      FinishSeedSession(t, at);
    } else {
      t.Status = kStatusStopping;
    }
    t.UpdatedTime = at;
    all.marked.push_back(t.Clone());
  }
  return all;
}

}  // namespace qorv::torrent
