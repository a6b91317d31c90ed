#pragma once
// The change of a stopped HTTP/FTP task's request options: which of the
// request's fields replace the task's, which follow the settings, and which
// never change after creation (file name, time-outs, buffer, write cache).
//
// The caller holds the task's state lock for writing and has made sure no
// worker runs the task.

#include "config/app_settings.h"
#include "config/download_config.h"
#include "downloader/download_task.h"

namespace qorv::manager {

// Applies `request` to the task. A new URL clears the final URL and the
// content coding but keeps validators, size and chunks, so the next start
// re-probes and compares. A positive speed limit gives the task a limiter
// (or a new limit on the one it has); 0 or less lifts it.
void applyTaskConfigEditLocked(downloader::DownloadTask& task, const config::DownloadConfig& request,
                               const config::AppSettings& settings);

}  // namespace qorv::manager
