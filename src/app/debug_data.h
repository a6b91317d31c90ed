#pragma once
// The developer switches that fill a running desktop instance with sample
// data: "--debug" adds 500 sample HTTP/FTP tasks in memory, and
// "--debug-takeover-filter-rules" replaces the browser-extension takeover
// filter with ten sample rules. Also the native notification service's
// start and stop hooks, which the desktop start-up calls around its run.
//
// Threads: called from the start-up thread before the window runs.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/extension_takeover_filter.h"
#include "downloader/download_task.h"

namespace qorv::manager {
class DownloadManager;
class NotificationService;
}  // namespace qorv::manager

namespace qorv::app {

// The sample tasks are the same in every run, so that screenshots and bug
// reports made with "--debug" compare.
inline constexpr std::uint64_t kDebugTaskSeed = 20240601;
inline constexpr int kDebugTaskCount = 500;

struct DebugTaskSample {
  std::string file_name;  // "<stem>_<index, four digits><extension>"
  std::string url;
  int64_t total_size = 0;  // 1 MiB to 4096 MiB
  int64_t downloaded = 0;
  double progress = 0;
  downloader::TaskStatus status = downloader::TaskStatus::kQueued;
  std::string error_message;
  WallTime created_time;
};

// The samples of one run: the same seed and `now` give the same list.
std::vector<DebugTaskSample> MakeDebugTasks(int count, std::uint64_t seed, WallTime now);

// Adds `count` samples to the manager with kDebugTaskSeed, between the two
// log lines.
void injectDebugTasks(manager::DownloadManager& mgr, int count);

// The ten sample rules (five whitelist, five blacklist), every one enabled
// and case-insensitive; updated_at is left for the save to stamp.
config::ExtensionTakeoverFilterSettings DebugTakeoverFilter();

// Saves DebugTakeoverFilter over the stored filter (the user's rules are
// replaced for good) and logs the outcome; a refused save changes nothing.
void injectDebugTakeoverFilterRules(manager::DownloadManager& mgr);

// Start and stop the native notification service on "linux" (the
// freedesktop D-Bus service of src/shell); any other platform name, or a
// service without a lifecycle, does nothing. A failed start is reported as
// "linux native notification startup failed: <cause>".
Status initializeNativeNotificationService(std::string_view platform,
                                           const std::shared_ptr<manager::NotificationService>& service);
Status shutdownNativeNotificationService(std::string_view platform,
                                         const std::shared_ptr<manager::NotificationService>& service);

}  // namespace qorv::app
