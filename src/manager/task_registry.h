#pragma once
// TaskRegistry: the HTTP/FTP tasks in memory. Owns the map of live records
// by task id, the id generator, and two indices kept in step with the map:
// the case-folded save path of every task (path conflicts at creation) and
// the source URL of every task (duplicate adds), and the creation order
// (created time, then id) that listings page through. Lookups by index
// never copy or lock other tasks.
//
// The records are live objects shared with their workers; the registry
// hands out the pointers, and readers outside the manager get copies made
// by the facade. A record's path never changes after insertion; its URL
// can (a configuration edit), and the editor then calls URLChanged.
//
// Lock: mu_, the facade's task-map lock: taken after the worker registry's
// lock and before any task's state lock. Every method takes it itself;
// the callbacks of ForEach and InsertNew run under it and may take task
// state locks but no other manager lock. Threads: any.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "downloader/download_task.h"
#include "manager/lock_order.h"
#include "manager/numbered_names.h"
#include "manager/task_id.h"

namespace qorv::manager {

class TaskRegistry {
 public:
  explicit TaskRegistry(std::shared_ptr<Clock> clock);
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // Whether the calling thread holds the task-map lock (debug builds; false
  // in release builds). Broadcasts to the extension stream assert it is not.
  static bool LockHeldByThisThread() { return OrderedSharedMutex<TaskRegistry>::HeldByThisThread(); }

  // A new unique task id (decimal Unix nanoseconds, strictly increasing).
  std::string NewID() { return ids_.Next(); }

  // Answers whether a path is taken by a task (exactly or by case fold).
  using PathTaken = std::function<bool(const std::string& path)>;
  // Where the searches for free numbered names ("stem (n)ext") may start
  // (NumberedNames); the registry tells it of every path it stops holding.
  using NameNumbers = NumberedNames;
  // Runs `make` under the lock with a PathTaken over the index, and inserts
  // the task it returns (none for null), so no concurrent creation can take
  // the same path in between. Gives what `make` returned.
  downloader::TaskPtr InsertNew(const std::function<downloader::TaskPtr(const PathTaken&)>& make);
  // The same, with the numbers of the numbered names for `make` to start
  // from and update.
  downloader::TaskPtr InsertNew(const std::function<downloader::TaskPtr(const PathTaken&, NameNumbers&)>& make);
  // Inserts `task` under its id, replacing any record there.
  void Put(downloader::TaskPtr task);
  // Puts loaded tasks and makes later ids greater than theirs; gives the
  // count. Their index keys are made on a few threads before the lock, and
  // tasks in id order (the database's) go in without a search.
  int PutLoaded(std::vector<downloader::TaskPtr> tasks);
  // Replaces the record under `fresh`'s id when it is still `expected`.
  bool Replace(const downloader::TaskPtr& expected, downloader::TaskPtr fresh);
  // Removes the record of `id` when it is `expected` (any record when
  // null); gives the removed record or null.
  downloader::TaskPtr Remove(const std::string& id, const downloader::TaskPtr& expected = nullptr);
  // Re-files `task` under its current URL after an edit changed it.
  void URLChanged(const downloader::TaskPtr& task);

  downloader::TaskPtr Find(const std::string& id) const;
  // True while `task` is the record stored under its id.
  bool Holds(const downloader::TaskPtr& task) const;
  size_t Size() const;
  // Every record, in id order.
  std::vector<downloader::TaskPtr> All() const;
  // Calls fn for every record in id order, under the lock held shared.
  void ForEach(const std::function<void(const downloader::TaskPtr&)>& fn) const;
  // Calls fn for the records in creation order (created time, then id),
  // from the newest when `newest_first`, under the lock held shared, until
  // fn answers false. A listing's page costs the records it walks, not
  // the whole map.
  void VisitInCreationOrder(bool newest_first, const std::function<bool(const downloader::TaskPtr&)>& fn) const;
  // The records that were put in with a running status (downloading,
  // probing, merging) and are still stored; a running task otherwise has
  // a worker, which the worker registry lists.
  std::vector<downloader::TaskPtr> InsertedRunning() const;

  // Whether a task's path equals `path` or its case fold.
  bool PathIsTaken(const std::string& path) const;
  // Ids of the tasks whose source URL is exactly `url`, in id order.
  std::vector<std::string> IDsWithURL(const std::string& url) const;

 private:
  struct Entry {
    downloader::TaskPtr task;
    std::string folded_path;  // the key in by_path_
    std::string url;          // the key in by_url_
    WallTime created{};       // with the id, the key in by_creation_
    bool running = false;     // put in with a running status: in inserted_running_
  };
  struct CreationKey {
    WallTime created;
    std::string id;
    auto operator<=>(const CreationKey&) const = default;
  };
  // Caller holds mu_ for writing.
  void insertLocked(downloader::TaskPtr task);
  void indexLocked(const std::string& id, const Entry& entry, bool at_end);
  void unindexLocked(const std::string& id, const Entry& entry);
  bool pathTakenLocked(const std::string& path) const;

  TaskIDGenerator ids_;  // thread-safe on its own

  mutable OrderedSharedMutex<TaskRegistry> mu_;
  std::map<std::string, Entry> tasks_;                        // guarded by mu_
  std::unordered_map<std::string, size_t> by_path_;           // guarded by mu_; fold → count
  std::unordered_multimap<std::string, std::string> by_url_;  // guarded by mu_; url → id
  std::map<CreationKey, downloader::TaskPtr> by_creation_;   // guarded by mu_
  std::map<std::string, downloader::TaskPtr> inserted_running_;  // guarded by mu_; id → record
  NameNumbers numbers_;                                          // guarded by mu_
};

}  // namespace qorv::manager
