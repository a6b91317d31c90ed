// Progress written by a running worker survives the process being killed:
// the next start finds every task paused with its chunks and the confirmed
// bytes of its last committed write.

#include <csignal>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/download_manager.h"
#include "manager_test_peer.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "qorv_paths/QORV_CRASH_WRITER.h"

namespace qorv::manager {
namespace {

using downloader::ChunkStatus;
using downloader::TaskStatus;

TEST(CrashRecoveryTest, TasksComeBackPausedWithTheirCommittedProgressAfterSIGKILL) {
  qorv::testing::TempDir dir;
  dir.Write("qorv_settings.json", "{}");
  const std::string marker = dir.File("marker");
  qorv::testing::Subprocess writer({QORV_CRASH_WRITER, dir.path(), marker});

  // Let it commit a good number of rounds, then kill it mid-write.
  std::vector<int64_t> committed;
  for (int i = 0; i < 2000; ++i) {
    auto text = ReadFile(marker);
    if (text) {
      std::istringstream in(*text);
      int64_t round = 0;
      in >> round;
      if (round >= 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.Stop(SIGKILL);
  auto text = ReadFile(marker);
  ASSERT_TRUE(text) << "the writer never committed a round";
  std::istringstream in(*text);
  int64_t round = 0;
  in >> round;
  ASSERT_GE(round, 20);
  for (int64_t v; in >> v;) committed.push_back(v);
  ASSERT_EQ(committed.size(), 3u);

  DownloadManagerOptions options;
  options.headless = true;
  options.data_dir = dir.path();
  auto m = DownloadManager::Create(options);
  ASSERT_TRUE(m->HasTaskDatabase());
  auto tasks = m->TaskSnapshots();
  ASSERT_EQ(tasks.size(), 3u);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const auto& t = tasks[i];
    SCOPED_TRACE(t->ID);
    EXPECT_EQ(t->Status, TaskStatus::kPaused);
    ASSERT_EQ(t->Chunks.size(), 4u);
    // The marker is written after its round's commits, so the database holds
    // at least that much; at most one more round may have landed.
    EXPECT_GE(t->Downloaded.load(), committed[i]);
    EXPECT_LE(t->Downloaded.load(), committed[i] + 4 * 4096);
    int64_t sum = 0;
    for (const auto& c : t->Chunks) {
      EXPECT_EQ(c->Status, ChunkStatus::kPending);
      EXPECT_EQ(c->Current(), c->Start + c->DownloadedBytes());
      EXPECT_GT(c->DownloadedBytes(), 0);
      sum += c->DownloadedBytes();
    }
    EXPECT_EQ(sum, t->Downloaded.load());
    EXPECT_FALSE(t->FileMissing);
  }
  // Nothing resumes by itself.
  DownloadManagerTestPeer peer(*m);
  EXPECT_EQ(peer.AdmittedOperations(), 0);
}

}  // namespace
}  // namespace qorv::manager
