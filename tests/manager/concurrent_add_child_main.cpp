// A process that adds tasks from many threads at once until it is killed,
// for the group-commit crash test. Usage: concurrent_add_child DATA_DIR
// SAVE_DIR ACKS THREADS. Every thread adds tasks of one shared file name
// (so the numbered names are chosen concurrently too) and, as soon as an
// add is answered, appends "<id> <path>" to ACKS in one write; a failed
// add appends "E <error>". Runs until it is killed.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/logger.h"
#include "manager/download_manager.h"
#include "child_support.h"

using namespace qorv;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int threads = std::atoi(argv[4]);
  if (threads < 1) return 2;
  auto m = qorv::testing::StartHeadlessManager(argv[1]);
  const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  const std::string save_dir = argv[2];
  std::atomic<int> next{0};
  std::vector<std::thread> adders;
  for (int t = 0; t < threads; ++t) {
    adders.emplace_back([&] {
      for (;;) {
        const int n = next.fetch_add(1);
        downloader::FileMetadata meta;
        meta.FileName = "same.bin";
        meta.ContentLength = 1 << 20;
        meta.Resumable = true;
        auto task = m->CreateTaskWithMeta(fmt::format("http://127.0.0.1:9/same.bin?n={}", n), save_dir, nullptr,
                                          &meta);
        if (task) {
          qorv::testing::AppendReportLine(fd, fmt::format("{} {}", (*task)->ID, (*task)->Path));
        } else {
          qorv::testing::AppendReportLine(fd, "E " + task.error().Message());
        }
      }
    });
  }
  for (auto& t : adders) t.join();
  return 0;
}
