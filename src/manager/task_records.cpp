/*
 * Brings stored task records into a state the manager can hold and converts lists of them to and
 * from JSON. Decoding leaves records unrepaired and keeps null entries; prepareLoadedTask rejects
 * those and repairs the rest one at a time, writing fields without a lock, so it must run before a
 * record is shared.
 */
#include "manager/task_records.h"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include "base/json.h"
#include "base/logger.h"
#include "base/quote.h"
#include "config/download_config.h"
#include "downloader/resume.h"

namespace qorv::manager {

using downloader::TaskPtr;
using downloader::TaskStatus;

namespace {

bool fileMissing(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing: a file that cannot be examined for another reason, such as
  // denied access, is treated as present.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void repairConfigLocked(downloader::DownloadTask& t) {
  const config::DownloadConfig defaults = config::DefaultConfig();
  if (!t.Config) {
    Logf("[Persistence] 任务 {} 缺少配置，使用安全默认值", t.ID);
    t.Config = std::make_unique<config::DownloadConfig>(defaults);
  } else {
    if (t.Config->ThreadCount <= 0) t.Config->ThreadCount = defaults.ThreadCount;
    if (t.Config->ThreadCount > config::kMaxThreadCount) t.Config->ThreadCount = config::kMaxThreadCount;
    t.Config->DiskCacheSize = config::ClampDiskCacheSizeBytes(t.Config->DiskCacheSize);
  }
  // Must follow the repair above, because the fallback copies ThreadCount: a stored 0 in both
  // fields ends as the default in both.
  if (t.PreferredThreadCount <= 0) t.PreferredThreadCount = static_cast<int>(t.Config->ThreadCount);
  if (t.PreferredThreadCount > config::kMaxThreadCount) {
    t.PreferredThreadCount = static_cast<int>(config::kMaxThreadCount);
  }
}
}  // namespace

bool prepareLoadedTask(const TaskPtr& task) {
  if (!task) {
    Logf("[Persistence] 跳过空任务记录");
    return false;
  }
  if (TrimSpace(task->ID).empty()) {
    Logf("[Persistence] 跳过 ID 为空的任务记录");
    return false;
  }
  // Not shared yet: the record is written directly.
  repairConfigLocked(*task);
  // One null entry discards the whole list, and that task skips the resume preparation below.
  bool null_chunk = std::any_of(task->Chunks.begin(), task->Chunks.end(),
                                [](const downloader::ChunkPtr& c) { return c == nullptr; });
  if (null_chunk) {
    Logf("[Persistence] 任务 {} 的分块记录包含空项，已清空进度并标记失败", task->ID);
    task->FileCreated = true;  // its chunk records were written into its own file
    task->Chunks.clear();
    task->Downloaded.store(0);
    task->Progress = 0;
    task->Status = TaskStatus::kFailed;
    task->ErrorMessage = kCorruptChunksMessage;
  } else {
    if (task->Status == TaskStatus::kDownloading || task->Status == TaskStatus::kProbing ||
        task->Status == TaskStatus::kQueued) {
      task->Status = TaskStatus::kPaused;
    }
    // Runs after the status change above, so a task stored as downloading is now paused and gets
    // prepared in the same call.
    if (task->Status == TaskStatus::kPaused || task->Status == TaskStatus::kFailed) {
      downloader::prepareForResumeLocked(*task);
    }
  }
  // A file is expected only once there is progress or completion. A task just cleared for broken
  // chunks has neither, so it is not reported missing.
  if (!task->Chunks.empty() || task->Downloaded.load() > 0 ||
      task->Status == TaskStatus::kCompleted) {
    task->FileMissing = fileMissing(task->Path);
  } else {
    task->FileMissing = false;
  }
  return true;
}

std::string encodeTasksJSON(const std::vector<TaskPtr>& snapshots) {
  Json list = Json::array();
  for (const auto& t : snapshots) list.push_back(t ? downloader::ToJson(*t) : Json(nullptr));
  return DumpIndented(list);
}

Result<std::vector<TaskPtr>> decodeTasksJSON(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_array()) return Fail(Errorf("任务列表不是 JSON 数组"));
  std::vector<TaskPtr> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    if (e.is_null()) {
      out.push_back(nullptr);
      continue;
    }
    if (!e.is_object()) return Fail(Errorf("任务记录不是 JSON 对象"));
    DecodeErrors errs;
    out.push_back(downloader::DownloadTaskFromJson(e, errs));
    // The first bad record fails the whole list; records decoded before it are not returned.
    if (!errs.Ok()) return Fail(errs.First());
  }
  return out;
}

}  // namespace qorv::manager
