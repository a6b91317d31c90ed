#pragma once
// What a download run reads from and writes to its task outside the
// Downloader object: the configuration it runs with, and the status and
// final progress it leaves. Each takes the task's state lock for its own
// step only; any thread, never while that lock is held.

#include <string>

#include "base/error.h"
#include "config/download_config.h"
#include "downloader/download_task.h"

namespace qorv::downloader {

// Gives an absent task's error ("下载任务为空"); otherwise makes sure the
// task has a configuration with a thread count within 1..64 (stored).
Status ensureDownloadTaskConfig(const TaskPtr& task);
// A private copy of the task's configuration (DefaultConfig() without one).
config::DownloadConfig taskConfigSnapshot(const TaskPtr& task);
void setTaskStatusAndError(const TaskPtr& task, TaskStatus status, std::string message);
// Throws away every chunk's progress and fails the task with `message`.
void failFinalizedTask(const TaskPtr& task, const std::string& message);
void completeFinalizedTask(const TaskPtr& task);

}  // namespace qorv::downloader
