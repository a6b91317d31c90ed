#pragma once
// The factory reset's parts: what it deletes, how it waits for the workers
// it cancelled, and how it removes a file. DownloadManager::
// ResetPersistentData (factory_reset.cpp) runs them in order: admission
// closed for good, servers stopped, workers and checksum jobs cancelled
// and awaited (2 s for all of them together), the BitTorrent side closed,
// the task database closed; only when every writer has let go are the
// files deleted. Downloaded data is never on the list.
//
// Pure helpers apart from the file removals; safe from any thread.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "manager/done_signal.h"

namespace qorv::manager {

class LmdbTaskStore;

// How long the reset waits for all cancelled workers together.
inline constexpr std::chrono::milliseconds kResetWorkerTimeout{2000};
// A file that cannot be removed is tried this often, this far apart (a
// virus scanner or indexer may hold it briefly).
inline constexpr int kRemoveFileAttempts = 10;
inline constexpr std::chrono::milliseconds kRemoveFileRetryWait{100};

// The BitTorrent side a reset closes, installed by the BitTorrent facade;
// an empty function is a part that does not exist.
struct BTResetHooks {
  std::function<void()> close_subscriptions;   // the tracker subscription updater
  std::function<Status()> close_task_manager;  // running tasks stopped and saved
  std::function<Status()> close_metadata;      // the metadata service
};

struct ResetPlan {
  std::chrono::milliseconds worker_timeout = kResetWorkerTimeout;
  // Deleted in this order; a missing file counts as deleted.
  std::vector<std::string> files;
  // Removed with everything in it; empty for none.
  std::string folder;
  // Closes the task database; empty: LmdbTaskStore::Close.
  std::function<Status(LmdbTaskStore&)> close_store;
};

// What a reset of the data folder deletes: the settings file, the task
// database with its LMDB lock file, the data folder's JSON task list, the
// tracker subscription cache, and the stored metainfo and resume folder
// `bt/metainfo`.
ResetPlan DefaultResetPlan(const std::string& data_dir, const std::string& settings_path,
                           const std::string& tasks_json_path);

// None when every signal closes within `timeout` (one deadline for the
// whole list); else "等待活动任务退出超时，仍有 <n> 个任务未退出", n counting
// the signal waited for and every one after it, with the cause
// "等待活动任务退出超时".
Status waitForResetWorkers(const std::vector<DoneSignalPtr>& dones, std::chrono::milliseconds timeout);

// "重置资源释放失败，未删除任何持久化文件: <cause>".
Error resetBarrierError(const Error& cause);

// Removes the file; a file that does not exist is removed. Any other
// failure is tried again after `wait`, `attempts` times in all, and the
// last failure is returned.
Status removeFileWithRetry(const std::string& path, int attempts = kRemoveFileAttempts,
                           std::chrono::milliseconds wait = kRemoveFileRetryWait);

}  // namespace qorv::manager
