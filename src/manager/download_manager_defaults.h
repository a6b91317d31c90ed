#pragma once
// The fixed values behind DownloadManager's operations (download_manager.h):
// how long a stopping operation waits for an old worker, the concurrency
// limit a stored 0 stands for, and the JSON fallback list's file name.

#include <chrono>
#include <cstdint>

namespace qorv::manager {

// How long stopping operations wait for an old worker.
inline constexpr std::chrono::seconds kWorkerStopTimeout{2};
// A concurrency limit of exactly 0 in the settings means this.
inline constexpr int64_t kDefaultMaxConcurrentTasks = 5;
// The JSON fallback list's name inside the data folder.
inline constexpr const char* kTasksJSONFileName = "tasks.json";

}  // namespace qorv::manager
