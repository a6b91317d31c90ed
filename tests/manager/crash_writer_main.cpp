// A process that keeps writing download progress through the manager until
// it is killed, for the crash-recovery test. Usage: crash_writer DATA_DIR
// MARKER. After every round of progress writes it records, atomically in
// MARKER, the round number and the confirmed bytes of each task at that
// round; everything up to that round has been committed to the database.

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "manager/download_manager.h"
#include "manager_test_peer.h"
#include "test_tasks.h"

using namespace qorv;
using namespace qorv::manager;

namespace {
constexpr int kTasks = 3;
constexpr int kChunks = 4;
constexpr int64_t kChunkSize = 1 << 20;
constexpr int64_t kStep = 4096;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Logger::Get().SetWriter([](std::string_view) {});
  DownloadManagerOptions options;
  options.headless = true;
  options.data_dir = argv[1];
  auto m = DownloadManager::Create(options);
  DownloadManagerTestPeer peer(*m);

  std::vector<downloader::TaskPtr> tasks;
  std::vector<DownloadManagerTestPeer::Ticket> tickets;
  for (int i = 0; i < kTasks; ++i) {
    auto t = testing::MakeTask(fmt::format("17000000000000000{:02}", i),
                               downloader::TaskStatus::kDownloading, kChunks * kChunkSize, kChunks,
                               0, JoinPath(argv[1], fmt::format("file{}.bin", i)));
    (void)WriteFileAtomic(t->Path, "partial");
    peer.AddTask(t);
    tickets.push_back(peer.RegisterWorker(t->ID, [] {}));
    tasks.push_back(t);
  }
  if (!m->SaveTasks()) return 3;

  for (int64_t round = 1;; ++round) {
    std::string marker = fmt::format("{}", round);
    for (int i = 0; i < kTasks; ++i) {
      auto& t = tasks[i];
      t->Update([](downloader::DownloadTask& task) {
        for (auto& c : task.Chunks) {
          if (c->DownloadedBytes() + kStep > c->TotalBytes) continue;
          c->AddDownloadedBytes(kStep);
          c->StoreCurrent(c->Start + c->DownloadedBytes());
        }
      });
      int64_t sum = 0;
      for (auto& c : t->Chunks) sum += c->DownloadedBytes();
      t->Downloaded.store(sum);
      if (!peer.SaveWorkerProgress(t, tickets[i].generation)) return 4;
      marker += fmt::format(" {}", sum);
    }
    (void)WriteFileAtomic(argv[2], marker);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
