#pragma once
// The stored form of HTTP/FTP tasks: the repair of freshly loaded records
// and the codec of the JSON fallback list. Stateless; safe from any thread
// for tasks that are not shared yet (prepareLoadedTask) or are snapshots.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "downloader/download_task.h"

namespace qorv::manager {

// The message a task gets when its stored chunk list is broken.
inline constexpr const char* kCorruptChunksMessage =
    "任务持久化分块记录损坏，已清空进度；请重置或重新启动任务";

// Repairs one freshly loaded task and gives whether to keep it: no blank
// ids, a configuration with thread and cache limits in range, interrupted
// tasks back to "paused" (nothing resumes by itself) and prepared for
// resuming, a broken chunk list turned into a failed task without
// progress, and file_missing from the file's presence.
bool prepareLoadedTask(const downloader::TaskPtr& task);

// The JSON fallback list: an array of task records, two-space indented,
// no trailing newline. A null entry decodes as a null task.
std::string encodeTasksJSON(const std::vector<downloader::TaskPtr>& snapshots);
Result<std::vector<downloader::TaskPtr>> decodeTasksJSON(std::string_view text);

}  // namespace qorv::manager
