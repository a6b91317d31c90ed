#pragma once
// The download worker's fresh look at the remote file before a run: when a
// task is probed again, the options of that probe, and how its answer
// changes the task (a file changed on the server throws the old progress
// away so the run starts from the first byte).
//
// The *Locked functions work on a live task whose state lock the caller
// holds (for reading where the argument is const, else for writing).

#include <string>
#include <string_view>

#include "config/app_settings.h"
#include "config/download_config.h"
#include "downloader/download_task.h"
#include "downloader/probe.h"

namespace qorv::manager {

// A resumed task (chunks or bytes), a gzip/deflate body, or a task that fell
// back to one thread while its user wants more.
bool shouldRefreshProbeBeforeStartLocked(const downloader::DownloadTask& task);

// The task's options (the defaults without any) with the user-agent rule of
// task creation.
config::DownloadConfig reprobeCfgLocked(const downloader::DownloadTask& task,
                                        const config::AppSettings& settings);

// Applies a re-probe's answer: validators, size, coding, final URL, thread
// count and redirect cookies. Gives true when the remote file changed
// (ETag, else Last-Modified, both sides known and different); the task's
// chunks and progress are then gone and the caller deletes the old file.
bool applyReprobeResultLocked(downloader::DownloadTask& task, const downloader::FileMetadata& fresh);

// The cookie after a re-probe's redirects: joined unless it already holds
// them.
std::string mergeReprobeCookie(std::string_view cookie, std::string_view redirect);

}  // namespace qorv::manager
