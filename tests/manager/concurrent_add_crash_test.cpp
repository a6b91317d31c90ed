// Adds from many threads share their synced writes, and an answered add is
// on disk all the same: a process adding from 16 threads is killed in the
// middle of its batches, and the next start finds every task it answered,
// at the path it answered, with no two tasks at one path.

#include <csignal>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "manager/download_manager.h"
#include "support/offline_settings.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "task_run_fixture.h"
#include "qorv_paths/QORV_CONCURRENT_ADD_CHILD.h"

namespace qorv::manager {
namespace {

constexpr int kThreads = 16;
// Enough answered adds that the kill lands among many batches in flight.
constexpr size_t kAcksBeforeKill = 400;

struct Acks {
  std::map<std::string, std::string> paths;  // id -> path answered
  std::vector<std::string> errors;
};

// Whole lines only: the line being written when the kill came may be cut.
Acks readAcks(const std::string& file) {
  Acks acks;
  auto text = ReadFile(file);
  if (!text) return acks;
  const size_t end = text->rfind('\n');
  if (end == std::string::npos) return acks;
  std::istringstream in(text->substr(0, end + 1));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("E ")) {
      acks.errors.push_back(line.substr(2));
      continue;
    }
    const size_t space = line.find(' ');
    if (space != std::string::npos) acks.paths[line.substr(0, space)] = line.substr(space + 1);
  }
  return acks;
}

TEST(ConcurrentAddCrashTest, EveryAnsweredAddOfSixteenThreadsSurvivesSIGKILL) {
  qorv::testing::TempDir data;
  qorv::testing::TempDir save;
  const std::string ack_file = save.File("acks");
  qorv::testing::Subprocess child(
      {QORV_CONCURRENT_ADD_CHILD, data.path(), save.path(), ack_file, std::to_string(kThreads)});
  ASSERT_TRUE(testing::WaitUntil([&] { return readAcks(ack_file).paths.size() >= kAcksBeforeKill; },
                                 std::chrono::seconds(240)))
      << "the child answered " << readAcks(ack_file).paths.size() << " adds";
  child.Stop(SIGKILL);
  const Acks acks = readAcks(ack_file);
  ASSERT_TRUE(acks.errors.empty()) << acks.errors.front();

  qorv::testing::KeepTrackerListsOffline(data.path());
  DownloadManagerOptions options;
  options.headless = true;
  options.data_dir = data.path();
  auto m = DownloadManager::Create(options);
  ASSERT_TRUE(m->HasTaskDatabase());
  std::map<std::string, std::string> stored;
  std::set<std::string> paths;
  for (const auto& t : m->GetTasks()) {
    stored[t->ID] = t->Path;
    EXPECT_TRUE(paths.insert(t->Path).second) << "two tasks at " << t->Path;
    EXPECT_EQ(t->Status, downloader::TaskStatus::kPaused) << t->ID;
  }
  size_t missing = 0;
  for (const auto& [id, path] : acks.paths) {
    auto it = stored.find(id);
    if (it == stored.end()) {
      ++missing;
      continue;
    }
    EXPECT_EQ(it->second, path) << id;
  }
  EXPECT_EQ(missing, 0u) << "of " << acks.paths.size() << " answered adds";
  // Adds not yet answered may have reached the disk too, no more.
  EXPECT_GE(stored.size(), acks.paths.size());
  EXPECT_LE(stored.size(), acks.paths.size() + kThreads);
  EXPECT_TRUE(m->Shutdown());
}

}  // namespace
}  // namespace qorv::manager
