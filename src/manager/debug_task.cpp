// Sample tasks of the debug switch: records placed straight into the task
// map so the UI has a long list to show, without probing, starting or
// saving anything.

#include <cstdlib>

#include <fmt/format.h>

#include "base/file_util.h"
#include "downloader/download_task.h"
#include "manager/download_manager_impl.h"

namespace qorv::manager {

namespace {
std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}
}  // namespace

void DownloadManager::Impl::InjectDebugTask(const std::string& file_name, const std::string& url,
                                      int64_t total_size, int64_t downloaded, double progress,
                                      downloader::TaskStatus status, const std::string& error_message,
                                      WallTime created_time) {
  const int64_t created_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(created_time.time_since_epoch()).count();
  downloader::TaskPtr task =
      downloader::NewDownloadTask(fmt::format("debug-{}-{}", file_name, created_ns), url,
                                  JoinPath(tempFolder(), file_name), created_time);
  task->FileName = file_name;
  task->OwnsNoFile = true;
  task->TotalSize = total_size;
  task->Downloaded.store(downloaded);
  task->Progress = progress;
  task->Status = status;
  if (!error_message.empty()) task->ErrorMessage = error_message;
  tasks_.Put(std::move(task));
}

}  // namespace qorv::manager
