#pragma once
// The manager's private records of a running execution and the small
// helpers its parts share. Included only by the manager's own sources.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "torrent/core/bt_manager.h"
#include "torrent/core/bt_runtime.h"
#include "torrent/core/error.h"

namespace qorv::torrent {

// One running execution (Manager::Execution), kept in its task's record
// (TaskRecord::execution) from the start that registers it until whoever
// ends it removes it. Shared by the manager, the runner and the awaiter.
struct detail::BTExecution {
  // ---- Set at construction. ----
  uint64_t generation = 0;
  std::shared_ptr<TaskRuntime> runtime;
  std::shared_ptr<EngineTorrent> torrent;
  std::shared_ptr<StorageFailureSource> failures;  // null: the torrent offers none
  bool direct_seeding_resume = false;

  // Serialises applying the task's priorities to the torrent. Taken before
  // Manager::mu_, never while holding it.
  Mutex policy_mu;

  // A failure the runner's watcher took from `failures` that nobody has
  // acted on yet.
  Mutex watched_mu;
  std::optional<Error> watched GUARDED_BY(watched_mu);

  void stash(Error err) EXCLUDES(watched_mu) {
    MutexLock lock(watched_mu);
    if (!watched) watched = std::move(err);
  }
  // A pending storage failure without waiting: the watched one first, then
  // the source's; empty deliveries are skipped.
  std::optional<Error> takePendingFailure() EXCLUDES(watched_mu) {
    {
      MutexLock lock(watched_mu);
      if (watched) {
        auto err = std::move(watched);
        watched.reset();
        return err;
      }
    }
    if (!failures) return std::nullopt;
    while (auto err = failures->TryReceive()) {
      if (err->valid()) return err;
    }
    return std::nullopt;
  }
};

// The executions being stopped together (Close, engine reconfiguration),
// in id order, and the copies of the records marked for it.
struct Manager::StoppingAll {
  std::map<std::string, ExecutionPtr> executions;
  std::set<std::string> seeding;  // were seeding; their session is finished
  std::vector<Task> marked;
};

// How a runner ended: the task's data complete, or the error that ended it.
struct Manager::Outcome {
  bool completed = false;
  Error err;
};

struct Manager::Reconfigured {
  bool committed = false;
  Error err;
};

// The runner's first result, awaited by a direct seeding resume's start:
// sent at most once, by the runner thread.
class Manager::FirstResult {
 public:
  std::future<Error> Future() { return promise_.get_future(); }
  void Send(const Error& err) {
    if (sent_) return;
    sent_ = true;
    promise_.set_value(err);
  }

 private:
  std::promise<Error> promise_;
  bool sent_ = false;  // runner thread only
};

// The last statistics a sample was computed against.
struct Manager::SampleClock {
  EngineStats stats;
  WallTime at{};
};

namespace detail {

inline bool statusIn(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

// The failure-recording rule: the first coded error's code (else
// BT_ENGINE_ERROR) and the error's full text.
inline void recordFailure(Task& task, const Error& err) {
  std::string code = ErrorCodeOf(err);
  task.ErrorCode = code.empty() ? std::string(kErrEngine) : code;
  task.ErrorMessage = err.Message();
}

inline void clearError(Task& task) {
  task.ErrorCode.clear();
  task.ErrorMessage.clear();
}

inline bool isCancellation(const Error& err) {
  return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded);
}

// Selected size at least 1 and every selected byte present.
inline bool selectedComplete(const Task& task) {
  return task.SelectedSize >= 1 && task.SelectedCompleted >= task.SelectedSize;
}

// One engine priority per task file, padding files always skipped.
inline std::vector<FilePriority> enginePriorities(const Task& task) {
  std::vector<FilePriority> out;
  out.reserve(task.Files.size());
  for (const auto& f : task.Files) {
    out.push_back(f.Padding ? FilePriority::kSkip : FilePriorityFromText(f.Priority));
  }
  return out;
}

inline Status failStatus(Error err) {
  if (!err) return Ok();
  return Fail(std::move(err));
}

inline Error errorOf(const Status& st) { return st ? Error() : st.error(); }

}  // namespace detail
}  // namespace qorv::torrent
