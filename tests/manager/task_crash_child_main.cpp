// A process that creates a task and downloads it for real until it is
// killed, for the crash-resume test. Usage: task_crash_child DATA_DIR
// FOLDER URL THREADS MARKER. Once the running task has confirmed
// kMarkerBytes, the task id is written atomically to MARKER; the process
// then keeps downloading until it is killed.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/file_util.h"
#include "base/logger.h"
#include "manager/download_manager.h"

using namespace qorv;

namespace {
// Far enough in that every chunk worker has saved progress a few times.
constexpr int64_t kMarkerBytes = 3 << 20;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  Logger::Get().SetWriter([](std::string_view) {});
  manager::DownloadManagerOptions options;
  options.headless = true;
  options.data_dir = argv[1];
  auto m = manager::DownloadManager::NewDownloadManagerWithOptions(options);
  m->SetContext(Context::Background());
  config::DownloadConfig opts = config::DefaultConfig();
  opts.ThreadCount = std::atoi(argv[4]);
  // Slow enough that the kill lands before the download can finish.
  opts.SpeedLimit = 4 << 20;
  auto task = m->CreateTask(argv[3], argv[2], &opts);
  if (!task) return 3;
  const std::string id = (*task)->ID;
  if (!m->StartTask(id)) return 4;
  while (true) {
    auto copy = m->GetTask(id);
    if (!copy || copy->Status != downloader::TaskStatus::kDownloading) return 5;
    if (copy->Downloaded.load() >= kMarkerBytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)WriteFileAtomic(argv[5], id);
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}
