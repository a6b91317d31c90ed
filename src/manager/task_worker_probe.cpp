#include "manager/task_worker_probe.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "downloader/content_encoding.h"
#include "manager/task_create_options.h"

namespace qorv::manager {

bool shouldRefreshProbeBeforeStartLocked(const downloader::DownloadTask& task) {
  if (!task.Chunks.empty() || task.Downloaded.load() > 0) return true;
  if (downloader::IsForcedCompressedEncoding(task.ContentEncoding)) return true;
  return task.Config && task.Config->ThreadCount == 1 && task.PreferredThreadCount > 1;
}

config::DownloadConfig reprobeCfgLocked(const downloader::DownloadTask& task,
                                        const config::AppSettings& settings) {
  config::DownloadConfig c = task.Config ? *task.Config : config::DefaultConfig();
  c.UserAgent = effectiveUserAgent(c.NoUserAgent, c.UserAgent, settings);
  return c;
}

std::string mergeReprobeCookie(std::string_view cookie, std::string_view redirect) {
  if (redirect.empty()) return std::string(cookie);
  if (cookie.empty()) return std::string(redirect);
  if (cookie.find(redirect) != std::string_view::npos) return std::string(cookie);
  return fmt::format("{}; {}", cookie, redirect);
}

namespace {

bool remoteFileChanged(const downloader::DownloadTask& task, const downloader::FileMetadata& fresh) {
  if (!task.ETag.empty() && !fresh.ETag.empty() && task.ETag != fresh.ETag) {
    Logf("[StartTask] ETag 变化: {} -> {}", task.ETag, fresh.ETag);
    return true;
  }
  if (!task.LastModified.empty() && !fresh.LastModified.empty() &&
      task.LastModified != fresh.LastModified) {
    Logf("[StartTask] Last-Modified 变化: {} -> {}", task.LastModified, fresh.LastModified);
    return true;
  }
  return false;
}

}  // namespace

bool applyReprobeResultLocked(downloader::DownloadTask& task, const downloader::FileMetadata& fresh) {
  const bool changed = remoteFileChanged(task, fresh);
  if (changed) {
    Logf("[StartTask] 文件已在服务器端更新，丢弃旧分块，从头开始下载");
    // The file the old chunks were written into is still the task's own.
    if (!task.Chunks.empty()) task.FileCreated = true;
    task.Chunks.clear();
    task.Downloaded.store(0);
    task.Progress = 0;
    task.Speed = 0;
    task.ETA = Duration{0};
    task.ETag = fresh.ETag;
    task.LastModified = fresh.LastModified;
    task.ContentEncoding = fresh.ContentEncoding;
    task.TotalSize = fresh.ContentLength;
  }
  if (fresh.ContentLength > 0 || task.TotalSize < 1) task.TotalSize = fresh.ContentLength;
  if (!fresh.ETag.empty()) task.ETag = fresh.ETag;
  if (!fresh.LastModified.empty()) task.LastModified = fresh.LastModified;
  task.ContentEncoding = fresh.ContentEncoding;
  applyProbeThreadCountDecisionLocked(task, &fresh);
  if (!fresh.FinalURL.empty()) task.FinalURL = fresh.FinalURL;
  if (task.Config && !fresh.RedirectCookies.empty()) {
    task.Config->Cookie = mergeReprobeCookie(task.Config->Cookie, fresh.RedirectCookies);
  }
  return changed;
}

}  // namespace qorv::manager
