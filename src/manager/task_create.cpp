// HTTP/FTP task creation: a URL, a requested save folder and the caller's
// options become a new "paused" task in the task map, probed (or described
// by the caller's probe result), placed in its category's folder when one
// matches, checked against the free space, and named so that it collides
// with no file and no other task.

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "base/quote.h"
#include "downloader/content_encoding.h"
#include "downloader/disk_space.h"
#include "manager/download_manager_impl.h"
#include "manager/file_category_match.h"
#include "manager/task_create_options.h"

namespace qorv::manager {

using downloader::FileMetadata;
using downloader::TaskPtr;

namespace {

constexpr mode_t kSaveFolderMode = 0755;

// Anything at the path, a dangling link included, takes it.
bool pathExistsOnDisk(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder exists as a directory afterwards, or the error says why not.
Status ensureSaveFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return Fail(Wrapf("保存路径无效: {}", Error::FromErrno(err, "stat " + folder)));
    if (auto made = MakeDirs(folder, kSaveFolderMode); !made) {
      return Fail(Wrapf("保存目录不存在且无法创建: {}", made.error()));
    }
    Debugf("[DEBUG][CreateTask] 自动创建保存目录: {}", folder);
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("保存路径不是有效目录: {}", folder));
  return Ok();
}

Status checkCreateDiskSpace(const std::string& folder, const FileMetadata& meta) {
  if (downloader::HasNonIdentityContentEncoding(meta.ContentEncoding) || meta.ContentLength < 1) {
    auto st = downloader::EnsureDiskSafetyReserve(folder);
    if (!st) Logf("[CreateTask] 保存目录可用空间低于安全余量: {}", st.error());
    return st;
  }
  auto st = downloader::EnsureAvailableDiskSpaceWithReserve(folder, meta.ContentLength);
  if (!st) Logf("[CreateTask] 保存目录空间不足: {}", st.error());
  return st;
}

}  // namespace

config::DownloadConfig DownloadManager::Impl::mergeCfg(const config::DownloadConfig* options) const {
  return mergeCfgWithSettings(*settings_->Current(), options);
}

// Adds a new "paused" task for `url` and returns the live record (read it
// again later through GetTask, which copies). `save_path` empty or equal
// to the default folder lets a matching file category choose the folder;
// `options` may be null (the defaults). CreateTask probes the URL first
// and returns the probe's error unchanged; CreateTaskWithMeta uses the
// caller's probe result instead and writes the file name it used back
// into it. Either fails with "应用正在退出或重置，无法创建任务" once
// shutdown has begun and stores nothing on any failure. Emits
// task_updated and starts a background save.
Result<TaskPtr> DownloadManager::Impl::CreateTask(const std::string& url, const std::string& save_path,
                                            const config::DownloadConfig* options) {
  if (!beginManagerOperation()) return Fail(managerOperationRejected("创建任务"));
  AdmissionGuard admitted(admission());
  config::DownloadConfig merged = mergeCfg(options);
  Debugf("[DEBUG][CreateTask] 探测 URL: {}", LogURL(url));
  auto probed = downloader::Probe(url, &merged);
  if (!probed) {
    Logf("[CreateTask] 探测失败: {}", probed.error());
    return Fail(probed.error());
  }
  FileMetadata meta = std::move(*probed);
  applyRequestedFileName(merged.FileName, &meta);
  meta.FileName = safeMetadataFileName(meta.FileName);
  Logf("[CreateTask] 探测成功: 文件名={}, 大小={}, 可续传={}, IP={}", meta.FileName, meta.ContentLength,
       meta.Resumable, meta.ResolvedIP);
  return createTaskInternal(url, save_path, std::move(merged), meta);
}

Result<TaskPtr> DownloadManager::Impl::CreateTaskWithMeta(const std::string& url, const std::string& save_path,
                                                    const config::DownloadConfig* options,
                                                    FileMetadata* metadata) {
  if (!beginManagerOperation()) return Fail(managerOperationRejected("创建任务"));
  AdmissionGuard admitted(admission());
  if (metadata == nullptr) return Fail(Errorf("元数据不能为空"));
  config::DownloadConfig merged = mergeCfg(options);
  applyRequestedFileName(merged.FileName, metadata);
  // The caller's metadata is outside input like a requested name: only its
  // last element may name the file, so it can never leave the save folder.
  metadata->FileName = safeMetadataFileName(metadata->FileName);
  Logf("[CreateTaskWithMeta] 使用预探测元数据: 文件名={}, 大小={}, 可续传={}, IP={}", metadata->FileName,
       metadata->ContentLength, metadata->Resumable, metadata->ResolvedIP);
  return createTaskInternal(url, save_path, std::move(merged), *metadata);
}

Result<TaskPtr> DownloadManager::Impl::createTaskInternal(const std::string& url, const std::string& save_path,
                                                    config::DownloadConfig merged, FileMetadata& meta) {
  const std::string id = tasks_.NewID();
  ResolvedSavePath where = resolveTaskSavePathWithSettings(*settings_->Current(), url, save_path, &merged, &meta);
  const std::string& folder = where.Folder;
  if (!folder.starts_with('/')) {
    return Fail(Errorf("保存路径必须是绝对路径（如 D:\\Downloads），当前输入: {}", folder));
  }
  if (auto st = ensureSaveFolder(folder); !st) return Fail(st.error());
  if (auto st = checkCreateDiskSpace(folder, meta); !st) return Fail(st.error());

  // The path is chosen and the task inserted under the task-map lock, so
  // no concurrent creation can take the same path in between.
  TaskPtr task = tasks_.InsertNew([&](const TaskRegistry::PathTaken& taken, TaskRegistry::NameNumbers& numbers) {
    // Adds of one name start where the last numbered one stopped, so the
    // n-th costs the same as the first.
    const std::string path = numbers.Choose(JoinPath(folder, meta.FileName), taken, pathExistsOnDisk, *clock_);
    // Nobody sees the new task before it is inserted: written directly.
    TaskPtr t = downloader::NewDownloadTask(id, url, path, clock_->Now());
    t->FileName = BaseName(path);
    if (where.Category.Matched) {
      t->CategoryID = where.Category.ID;
      t->CategoryName = where.Category.Name;
    }
    t->TotalSize = meta.ContentLength;
    t->PreferredThreadCount = static_cast<int>(merged.ThreadCount);
    t->ETag = meta.ETag;
    t->LastModified = meta.LastModified;
    t->ContentEncoding = meta.ContentEncoding;
    t->FinalURL = meta.FinalURL;
    if (!meta.RedirectCookies.empty()) merged.Cookie = joinRedirectCookies(merged.Cookie, meta.RedirectCookies);
    t->Config = std::make_unique<config::DownloadConfig>(std::move(merged));
    if (t->TotalSize < 1) {
      Logf("[CreateTask] 文件大小未知，进入流式下载模式: {}", LogURL(url));
    } else if (downloader::IsForcedCompressedEncoding(meta.ContentEncoding)) {
      Logf("[Warn] 触发服务端强制压缩，启动透明解压/降级逻辑: encoding={}, url={}", meta.ContentEncoding,
           LogURL(url));
    } else if (!meta.Resumable) {
      Logf("[CreateTask] 服务器不支持 Range，回退到单线程");
    }
    applyProbeThreadCountDecisionLocked(*t, &meta);
    return t;
  });

  // The new record alone, durable before the creation returns; concurrent
  // creations share one synced write. A task that cannot be stored is not
  // created: the caller hears why, and nothing of it stays behind (no map
  // entry a later snapshot would write, no event, no history entry).
  if (auto saved = commitTaskRecords({task}); !saved) {
    Status dropped = persistence_->Remove(
        id, [&] { return tasks_.Remove(id, task) != nullptr; }, [] {});
    if (!dropped) Debugf("[DEBUG][CreateTask] 未保存任务的记录清理失败: ID={}, 错误={}", id, dropped.error());
    return Fail(Wrapf("保存任务失败，任务未创建: {}", saved.error()));
  }
  settings_->AddSavePath(folder);
  task_events_.TaskUpdate(task);
  if (where.Category.Matched) {
    Logf("[CreateTask] 任务创建成功: ID={}, 分类={}, 路径={}", id, where.Category.Name, task->Path);
  } else {
    Logf("[CreateTask] 任务创建成功: ID={}, 路径={}", id, task->Path);
  }
  return task;
}

}  // namespace qorv::manager
