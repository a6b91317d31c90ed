// A process that adds tasks to a task database on a volume that fills, for
// the full-disk test. Usage: full_disk_child DATA_DIR SAVE_DIR LOG GO.
// Every add is logged to LOG as it is answered: "A <id>" for a task id,
// "E <error>" for an error. Once 20 adds in a row have failed it logs
// "FULL", waits for the file GO (the room is back by then), adds 50 more
// ("A" or "E2 <error>"), logs "DONE" and waits to be killed.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file_util.h"
#include "base/logger.h"
#include "manager/download_manager.h"
#include "child_support.h"

using namespace qorv;

namespace {
constexpr int kFailuresInARow = 20;
constexpr int kMaxAdds = 50000;
constexpr int kAddsAfterRoom = 50;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  auto m = qorv::testing::StartHeadlessManager(argv[1]);
  const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  int n = 0;
  auto add = [&](const char* failure_tag) {
    downloader::FileMetadata meta;
    meta.FileName = fmt::format("file{}.bin", n);
    meta.ContentLength = 1 << 20;
    meta.Resumable = true;
    auto task = m->CreateTaskWithMeta(fmt::format("http://127.0.0.1:9/file{}.bin", n), argv[2], nullptr, &meta);
    ++n;
    if (task) {
      qorv::testing::AppendReportLine(fd, "A " + (*task)->ID);
      return true;
    }
    qorv::testing::AppendReportLine(fd, fmt::format("{} {}", failure_tag, task.error().Message()));
    return false;
  };
  for (int failed = 0; failed < kFailuresInARow && n < kMaxAdds;) failed = add("E") ? 0 : failed + 1;
  qorv::testing::AppendReportLine(fd, "FULL");
  while (!PathExists(argv[4])) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < kAddsAfterRoom; ++i) add("E2");
  qorv::testing::AppendReportLine(fd, "DONE");
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}
