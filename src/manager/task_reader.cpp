// Copies of HTTP/FTP tasks for readers (TaskReader): never the live
// records.

#include "manager/task_reader.h"

#include <algorithm>
#include <functional>
#include <climits>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_set>

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

namespace {
// Creation order: created_time, then id. Snapshots are private copies:
// their fields need no lock.
void sortByCreation(std::vector<TaskPtr>& tasks) {
  std::sort(tasks.begin(), tasks.end(), [](const TaskPtr& a, const TaskPtr& b) {
    if (a->CreatedTime != b->CreatedTime) return a->CreatedTime < b->CreatedTime;
    return a->ID < b->ID;
  });
}
}  // namespace

TaskPtr TaskReader::SnapshotIfCurrent(const TaskPtr& task) const {
  if (!tasks_.Holds(task)) return nullptr;
  return workers_.Snapshot(task);
}

std::vector<TaskPtr> TaskReader::SnapshotAll() const { return workers_.Snapshots(tasks_.All()); }

std::vector<TaskPtr> TaskReader::Snapshots() const {
  std::vector<TaskPtr> out = SnapshotAll();
  sortByCreation(out);
  return out;
}

std::vector<TaskPtr> TaskReader::ByStatuses(std::span<const TaskStatus> statuses) const {
  std::vector<TaskPtr> picked;
  if (statuses.empty()) {
    picked = tasks_.All();
  } else {
    std::unordered_set<int> wanted;
    for (TaskStatus s : statuses) wanted.insert(static_cast<int>(s));
    tasks_.ForEach([&](const TaskPtr& task) {
      if (wanted.contains(static_cast<int>(task->CurrentStatus()))) picked.push_back(task);
    });
  }
  std::vector<TaskPtr> out = workers_.Snapshots(picked);
  sortByCreation(out);
  return out;
}

std::vector<TaskPtr> TaskReader::All() const { return ByStatuses({}); }

namespace {

bool isRunningStatus(TaskStatus s) {
  return s == TaskStatus::kDownloading || s == TaskStatus::kProbing || s == TaskStatus::kMerging;
}

bool statusListed(std::span<const TaskStatus> statuses, TaskStatus s) {
  return statuses.empty() || std::find(statuses.begin(), statuses.end(), s) != statuses.end();
}

// A running status is only ever set on a task with a worker (or on one put
// in running), so a list of running statuses need not look elsewhere.
bool onlyRunningStatuses(std::span<const TaskStatus> statuses) {
  return !statuses.empty() && std::all_of(statuses.begin(), statuses.end(), isRunningStatus);
}

// Positions offset .. offset+num-1 of `all` (see TaskPage).
std::vector<TaskPtr> pageOf(std::vector<TaskPtr> all, int64_t offset, int64_t num) {
  const auto n = static_cast<int64_t>(all.size());
  int64_t start = offset >= 0 ? offset : std::max<int64_t>(0, n + std::max(offset, -n));
  if (start >= n) return {};
  int64_t end = num < 0 || num >= n - start ? n : start + num;
  return std::vector<TaskPtr>(std::make_move_iterator(all.begin() + start),
                              std::make_move_iterator(all.begin() + end));
}

}  // namespace

std::vector<TaskPtr> TaskReader::Running() const {
  std::vector<TaskPtr> candidates = tasks_.InsertedRunning();
  for (const std::string& id : workers_.IDs()) {
    if (TaskPtr task = tasks_.Find(id)) candidates.push_back(std::move(task));
  }
  struct Row {
    WallTime created;
    const std::string* id;  // fixed once stored
    TaskPtr task;
  };
  std::vector<Row> rows;
  rows.reserve(candidates.size());
  for (TaskPtr& task : candidates) {
    const auto created = task->Read([&](const downloader::DownloadTask& t) {
      return isRunningStatus(t.Status) ? std::optional<WallTime>(t.CreatedTime) : std::nullopt;
    });
    if (created) rows.push_back(Row{*created, &task->ID, task});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.created != b.created) return a.created < b.created;
    if (*a.id != *b.id) return *a.id < *b.id;
    return a.task < b.task;
  });
  // A debug record put in running can also have a worker.
  rows.erase(std::unique(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.task == b.task; }),
             rows.end());
  std::vector<TaskPtr> out;
  out.reserve(rows.size());
  for (Row& r : rows) out.push_back(std::move(r.task));
  return out;
}

// The live records at positions offset .. offset+num-1 of the listed tasks
// in creation order (see TaskPage), found by walking the creation order
// (from the newest for a negative offset), or among the running tasks
// alone for a listing of running statuses. Their status is read again by
// whoever uses them: it may have changed since.
std::vector<TaskPtr> TaskReader::pick(std::span<const TaskStatus> statuses, int64_t offset, int64_t num) const {
  if (num == 0) return {};
  auto listed = [&](const TaskPtr& task) { return statusListed(statuses, task->CurrentStatus()); };
  std::vector<TaskPtr> picked;
  if (onlyRunningStatuses(statuses)) {
    std::vector<TaskPtr> running = Running();
    std::erase_if(running, [&](const TaskPtr& t) { return !listed(t); });
    return pageOf(std::move(running), offset, num);
  }
  if (offset >= 0) {
    int64_t skip = offset;
    tasks_.VisitInCreationOrder(false, [&](const TaskPtr& task) {
      if (!listed(task)) return true;
      if (skip > 0) {
        --skip;
        return true;
      }
      picked.push_back(task);
      return num < 0 || static_cast<int64_t>(picked.size()) < num;
    });
    return picked;
  }
  // The last -offset listed tasks, walked from the newest.
  const uint64_t wanted = offset == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-offset);
  tasks_.VisitInCreationOrder(true, [&](const TaskPtr& task) {
    if (listed(task)) picked.push_back(task);
    return picked.size() < wanted;
  });
  std::reverse(picked.begin(), picked.end());
  if (num >= 0 && static_cast<int64_t>(picked.size()) > num) picked.resize(static_cast<size_t>(num));
  return picked;
}

std::vector<TaskPtr> TaskReader::Page(std::span<const TaskStatus> statuses, int64_t offset, int64_t num) const {
  std::vector<TaskPtr> out = workers_.Snapshots(pick(statuses, offset, num));
  // A task that changed status since it was picked leaves the page rather
  // than showing a status the listing does not hold.
  std::erase_if(out, [&](const TaskPtr& snap) { return !statusListed(statuses, snap->Status); });
  return out;
}

void TaskReader::VisitPage(std::span<const TaskStatus> statuses, int64_t offset, int64_t num,
                           const std::function<void(const downloader::DownloadTask&)>& fn) const {
  // The fields a listing shows are the task's own (a running engine's view
  // differs from the record only in its chunks), so the page is read in
  // place instead of copied.
  for (const TaskPtr& task : pick(statuses, offset, num)) {
    task->Read([&](const downloader::DownloadTask& t) {
      if (statusListed(statuses, t.Status)) fn(t);
    });
  }
}

std::vector<std::pair<WallTime, std::string>> TaskReader::Order(
    std::span<const TaskStatus> statuses) const {
  std::vector<std::pair<WallTime, std::string>> out;
  tasks_.VisitInCreationOrder(false, [&](const TaskPtr& task) {
    task->Read([&](const downloader::DownloadTask& t) {
      if (statusListed(statuses, t.Status)) out.emplace_back(t.CreatedTime, t.ID);
    });
    return true;
  });
  return out;
}

TaskPtr TaskReader::Get(const std::string& id) const {
  TaskPtr task = tasks_.Find(id);
  return task ? workers_.Snapshot(task) : nullptr;
}

}  // namespace qorv::manager
