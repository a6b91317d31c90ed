/*
 * Keeps one record per id in an ordered map and files it under further keys, so searches by path,
 * URL, creation order or initial running status need no full scan. Each entry remembers the key
 * values it was filed under, and removal uses those, since the record's own fields can change
 * meanwhile. Writers hold mu_ exclusively while they change map and indices together; lookups and
 * walks hold it shared.
 */
#include "manager/task_registry.h"

#include <algorithm>
#include <mutex>

#include "config/bt_list_helpers.h"
#include "manager/parallel_slices.h"

namespace qorv::manager {

using downloader::TaskPtr;

TaskRegistry::TaskRegistry(std::shared_ptr<Clock> clock) : ids_(std::move(clock)) {}

namespace {

bool startsRunning(downloader::TaskStatus s) {
  using downloader::TaskStatus;
  return s == TaskStatus::kDownloading || s == TaskStatus::kProbing || s == TaskStatus::kMerging;
}

// The index fields of an entry, read under the task's state lock.
void readEntryKeys(const TaskPtr& task, std::string& folded_path, std::string& url, WallTime& created,
                   bool& running) {
  // One read takes all the values, so a concurrent edit cannot leave the entry filed under a mix
  // of old and new fields.
  task->Read([&](const downloader::DownloadTask& t) {
    folded_path = config::foldLowerUnicode(t.Path);
    url = t.URL;
    created = t.CreatedTime;
    running = startsRunning(t.Status);
  });
}

}  // namespace

void TaskRegistry::insertLocked(TaskPtr task) {
  Entry entry;
  readEntryKeys(task, entry.folded_path, entry.url, entry.created, entry.running);
  const std::string id = task->ID;
  entry.task = std::move(task);
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    // The old keys must go first: emplace leaves an existing key alone, so by_creation_ would keep
    // pointing to the replaced record when created time and id are unchanged.
    unindexLocked(id, it->second);
    tasks_.erase(it);
  }
  // Indexing comes before the move below, which takes the key strings out of entry.
  indexLocked(id, entry, false);
  tasks_.emplace(id, std::move(entry));
}

void TaskRegistry::indexLocked(const std::string& id, const Entry& entry, bool at_end) {
  // A count, because tasks put in directly can share a folded path: /d/A.zip and /d/a.zip give 2,
  // and removing one leaves 1, so the path stays taken.
  ++by_path_[entry.folded_path];
  by_url_.emplace(entry.url, id);
  CreationKey key{entry.created, id};
  if (at_end) {
    by_creation_.emplace_hint(by_creation_.end(), std::move(key), entry.task);
  } else {
    by_creation_.emplace(std::move(key), entry.task);
  }
  if (entry.running) inserted_running_.emplace(id, entry.task);
}

void TaskRegistry::unindexLocked(const std::string& id, const Entry& entry) {
  if (auto p = by_path_.find(entry.folded_path); p != by_path_.end() && --p->second == 0) {
    by_path_.erase(p);
    numbers_.Freed(entry.folded_path);
  }
  by_creation_.erase(CreationKey{entry.created, id});
  if (entry.running) inserted_running_.erase(id);
  auto [first, last] = by_url_.equal_range(entry.url);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      by_url_.erase(it);
      break;
    }
  }
}

TaskPtr TaskRegistry::InsertNew(const std::function<TaskPtr(const PathTaken&)>& make) {
  return InsertNew([&](const PathTaken& taken, NameNumbers&) { return make(taken); });
}

TaskPtr TaskRegistry::InsertNew(const std::function<TaskPtr(const PathTaken&, NameNumbers&)>& make) {
  std::unique_lock lock(mu_);
  // The predicate reads the index directly because this thread already holds mu_; calling
  // PathIsTaken from make would lock it a second time.
  TaskPtr task = make([this](const std::string& path) { return pathTakenLocked(path); }, numbers_);
  if (task) insertLocked(task);
  return task;
}

void TaskRegistry::Put(TaskPtr task) {
  std::unique_lock lock(mu_);
  insertLocked(std::move(task));
}

int TaskRegistry::PutLoaded(std::vector<TaskPtr> tasks) {
  // The index keys are made before the lock; the stored tasks come in id
  // order, so each one goes in at the map's end without a search.
  std::vector<Entry> entries(tasks.size());
  // Each index writes only its own entry, so the slices need no lock between them. The tasks must
  // not be null.
  ForEachSlice(tasks.size(), [&](size_t i) {
    Entry& e = entries[i];
    readEntryKeys(tasks[i], e.folded_path, e.url, e.created, e.running);
    e.task = std::move(tasks[i]);
  });
  std::unique_lock lock(mu_);
  by_path_.reserve(by_path_.size() + entries.size());
  by_url_.reserve(by_url_.size() + entries.size());
  for (auto& e : entries) {
    ids_.Observe(e.task->ID);
    std::string id = e.task->ID;
    // Ids compare as text. For 100, 300, 200 the third is not above the last key, 300, so it takes
    // the ordinary insert. So does a repeated id, whose later record replaces the earlier one.
    if (!tasks_.empty() && !(std::prev(tasks_.end())->first < id)) {
      insertLocked(std::move(e.task));
      continue;
    }
    // Stored tasks are mostly created in id order too.
    const bool last_created =
        by_creation_.empty() || std::prev(by_creation_.end())->first < CreationKey{e.created, id};
    indexLocked(id, e, last_created);
    tasks_.emplace_hint(tasks_.end(), id, std::move(e));
  }
  return static_cast<int>(entries.size());
}

bool TaskRegistry::Replace(const TaskPtr& expected, TaskPtr fresh) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(fresh->ID);
  // Compared by pointer, so another record swapped in under the same id makes this fail and leaves
  // the map untouched.
  if (it == tasks_.end() || it->second.task != expected) return false;
  insertLocked(std::move(fresh));
  return true;
}

TaskPtr TaskRegistry::Remove(const std::string& id, const TaskPtr& expected) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || (expected && it->second.task != expected)) return nullptr;
  TaskPtr removed = std::move(it->second.task);
  // Unindexing needs only the entry's stored keys, so it works although the task pointer has just
  // been moved out.
  unindexLocked(id, it->second);
  tasks_.erase(it);
  return removed;
}

void TaskRegistry::URLChanged(const TaskPtr& task) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task->ID);
  if (it == tasks_.end() || it->second.task != task) return;
  // Reads all the keys again, not the URL alone, so a task that is running by now also enters
  // inserted_running_.
  insertLocked(task);
}

TaskPtr TaskRegistry::Find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second.task;
}

bool TaskRegistry::Holds(const TaskPtr& task) const {
  if (!task) return false;
  std::shared_lock lock(mu_);
  // The id is fixed once the task is in the map.
  auto it = tasks_.find(task->ID);
  return it != tasks_.end() && it->second.task == task;
}

size_t TaskRegistry::Size() const {
  std::shared_lock lock(mu_);
  return tasks_.size();
}

std::vector<TaskPtr> TaskRegistry::All() const {
  std::shared_lock lock(mu_);
  std::vector<TaskPtr> out;
  out.reserve(tasks_.size());
  for (const auto& [id, entry] : tasks_) out.push_back(entry.task);
  return out;
}

void TaskRegistry::ForEach(const std::function<void(const TaskPtr&)>& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, entry] : tasks_) fn(entry.task);
}

void TaskRegistry::VisitInCreationOrder(bool newest_first, const std::function<bool(const TaskPtr&)>& fn) const {
  std::shared_lock lock(mu_);
  if (newest_first) {
    for (auto it = by_creation_.rbegin(); it != by_creation_.rend(); ++it) {
      // Ties are reversed too: with equal created times, id b is visited before id a.
      if (!fn(it->second)) return;
    }
    return;
  }
  for (const auto& [key, task] : by_creation_) {
    if (!fn(task)) return;
  }
}

std::vector<TaskPtr> TaskRegistry::InsertedRunning() const {
  std::shared_lock lock(mu_);
  std::vector<TaskPtr> out;
  out.reserve(inserted_running_.size());
  // Membership dates from when the record was filed; its status may have changed since, so callers
  // must check it.
  for (const auto& [id, task] : inserted_running_) out.push_back(task);
  return out;
}

bool TaskRegistry::pathTakenLocked(const std::string& path) const {
  // The fold of an exact match is the same key, so one lookup covers both.
  return by_path_.contains(config::foldLowerUnicode(path));
}

bool TaskRegistry::PathIsTaken(const std::string& path) const {
  std::shared_lock lock(mu_);
  return pathTakenLocked(path);
}

std::vector<std::string> TaskRegistry::IDsWithURL(const std::string& url) const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(mu_);
    auto [first, last] = by_url_.equal_range(url);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
  }
  // Entries with the same URL have no id order in the multimap; the copied ids are sorted after
  // the lock is released.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qorv::manager
