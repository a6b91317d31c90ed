// Deleting an HTTP/FTP task, with or without its file.
//
// The worker is cancelled and then awaited (with a time-out) before the
// file or the record goes: a worker still writing could recreate the file
// or save the record again after it was removed.

#include <cerrno>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "base/logger.h"
#include "downloader/download_task.h"
#include "manager/download_manager_impl.h"

namespace qorv::manager {

using downloader::TaskPtr;

namespace {
// The file may still be held open for a moment after the worker ended
// (write cache flushes, the platform's indexers); a few tries ride that out.
constexpr int kFileRemoveAttempts = 10;
constexpr std::chrono::milliseconds kFileRemoveRetryDelay{200};

// Removes the task's file; a file that is already gone counts as removed.
// unlink, not remove: a path that has become a folder is never deleted
// with the task.
Status removeTaskFile(const std::string& path) {
  Error last;
  for (int attempt = 0; attempt < kFileRemoveAttempts; ++attempt) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
    last = Error::FromErrno(errno, fmt::format("remove {}", path));
    std::this_thread::sleep_for(kFileRemoveRetryDelay);
  }
  return Fail(last);
}
}  // namespace

// Stops the task, waits (up to 2 s) for its worker, removes its file when
// asked (a file already gone is fine) and then its record. Errors: the
// refusal "应用正在退出或重置，无法删除任务",
// "等待任务停止超时，未删除任务；请稍后重试" (the task stays, paused),
// "任务未移除，删除文件失败: <cause>" and "删除任务记录失败: <cause>"
// (the task stays). An unknown id is no error. Emits nothing.
Status DownloadManager::Impl::DeleteTask(const std::string& id, bool delete_file) {
  if (!beginManagerOperation()) return Fail(managerOperationRejected("删除任务"));
  AdmissionGuard admitted(admission());
  std::lock_guard operations(lifecycle_.TaskOperationMutex());

  TaskPtr task = pauseTask(id);
  // Waited for without the worker lock: the worker's finish step needs it.
  if (DoneSignalPtr done = workers_.Done(id); done && !done->WaitFor(workers_.StopTimeout())) {
    return Fail(Errorf("等待任务停止超时，未删除任务；请稍后重试"));
  }
  if (!task) return Ok();

  // A debug sample's path names no file of its own (OwnsNoFile).
  if (delete_file && !task->OwnsNoFile) {
    const std::string path = task->CurrentPath();
    if (auto st = removeTaskFile(path); !st) {
      Logf("[DeleteTask] 删除文件失败: {}", st.error());
      return Fail(Errorf("任务未移除，删除文件失败: {}", st.error()));
    }
    Logf("[DeleteTask] 已删除文件: {}", path);
  }

  // Only the record paused above: one replaced meanwhile is not ours.
  if (auto st = deleteTaskRecord(id, task); !st) {
    Logf("[DeleteTask] 持久化删除失败，已保留任务记录: {}", st.error());
    return Fail(Wrapf("删除任务记录失败: {}", st.error()));
  }
  return Ok();
}

Status DownloadManager::Impl::deleteTaskRecord(const std::string& id, const TaskPtr& expected) {
  TaskPtr removed;
  return persistence_->Remove(
      id, [&] { return (removed = tasks_.Remove(id, expected)) != nullptr; },
      [&] { tasks_.Put(removed); });
}

}  // namespace qorv::manager
