// A process that downloads one task for real until it is killed, for the
// crash-resume tests. Usage: task_crash_child DATA_DIR FOLDER URL THREADS
// MARKER [MARKER_BYTES [SPEED_LIMIT]]. The task stored in DATA_DIR is
// resumed; without one, a task for URL is created, limited to SPEED_LIMIT
// bytes per second (default kSpeedLimit). Once the running task has confirmed
// MARKER_BYTES (default kMarkerBytes), its id is written atomically to
// MARKER (with a threshold, once the progress of that moment is stored);
// the process then keeps downloading until it is killed. A task
// that completes gets its marker too, and the process exits with 0.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/file_util.h"
#include "base/logger.h"
#include "manager/download_manager.h"
#include "child_support.h"

using namespace qorv;

namespace {
// Far enough in that every chunk worker has saved progress a few times.
constexpr int64_t kMarkerBytes = 3 << 20;
// Slow enough that the kill lands before the download can finish.
constexpr int64_t kSpeedLimit = 4 << 20;
}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 8) return 2;
  const int64_t marker_bytes = argc >= 7 ? std::atoll(argv[6]) : kMarkerBytes;
  const int64_t speed_limit = argc == 8 ? std::atoll(argv[7]) : kSpeedLimit;
  auto m = qorv::testing::StartHeadlessManager(argv[1]);
  config::DownloadConfig opts = config::DefaultConfig();
  opts.ThreadCount = std::atoi(argv[4]);
  opts.SpeedLimit = speed_limit;
  std::string id;
  if (auto stored = m->GetTasks(); !stored.empty()) {
    id = stored.front()->ID;
  } else {
    auto task = m->CreateTask(argv[3], argv[2], &opts);
    if (!task) return 3;
    id = (*task)->ID;
  }
  if (!m->StartTask(id)) return 4;
  while (true) {
    auto copy = m->GetTask(id);
    if (copy && copy->Status == downloader::TaskStatus::kCompleted) {
      (void)WriteFileAtomic(argv[5], id);
      (void)m->Shutdown();
      return 0;
    }
    // A run that ended (failed, or stopped) never gets its marker; one
    // waiting in the queue for a moment still may.
    if (!copy || copy->Status == downloader::TaskStatus::kFailed || copy->Status == downloader::TaskStatus::kPaused) {
      return 5;
    }
    if (copy->Status == downloader::TaskStatus::kDownloading && copy->Downloaded.load() >= marker_bytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Progress is written behind: a full snapshot makes what is confirmed
  // at the threshold durable before the marker says so.
  if (marker_bytes > 0 && !m->SaveTasks()) return 6;
  (void)WriteFileAtomic(argv[5], id);
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}
