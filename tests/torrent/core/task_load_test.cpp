/*
 * Checks what happens to a task record between being loaded and being used: missing schema fields
 * are filled in, a status that claims running work is turned into one that can be resumed, and an
 * open seeding session is closed into the seeded time. The tests start from one finished record
 * that carries an old error, change a few fields and pass in a fixed clock, so the expected times
 * are exact. PrepareLoadedTask brings the parts together, since the seconds of the closed session
 * help decide whether a seeding task goes on or is completed.
 */
#include <chrono>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "torrent/core/task.h"

namespace qorv::torrent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Passed in as the current time in place of the system clock, so the sums below come out the same
// on every run.
const WallTime kNow = WallTime(seconds(1'700'000'000));

// All 100 selected bytes are done, so a test makes the task incomplete by lowering
// SelectedCompleted. The live counters and the error are filled, so a reset can be told from a
// field left alone.
Task loaded(std::string status) {
  Task t;
  t.SchemaVersion = 1;
  t.ID = "bt_1";
  t.TaskType = "bt";
  t.SourceType = "torrent";
  t.DiscoveryMode = "bt";
  t.Status = std::move(status);
  t.TorrentSize = 100;
  t.SelectedSize = 100;
  t.SelectedCompleted = 100;
  t.DownloadSpeed = 5;
  t.UploadSpeed = 6;
  t.PeerCount = 7;
  t.SeedCount = 8;
  t.ErrorCode = "BT_ENGINE_ERROR";
  t.ErrorMessage = "old";
  t.UpdatedTime = kNow - seconds(3600);
  return t;
}

// The return value tells the caller whether the record was changed. The mode follows the Private
// flag: set gives "pt", clear gives "bt".
TEST(MigrateLoadedTaskSchemaTest, FillsVersionTypeAndMode) {
  Task old;
  old.Private = true;
  EXPECT_TRUE(MigrateLoadedTaskSchema(old));
  EXPECT_EQ(old.SchemaVersion, 1);
  EXPECT_EQ(old.TaskType, "bt");
  EXPECT_EQ(old.DiscoveryMode, "pt");
  EXPECT_FALSE(MigrateLoadedTaskSchema(old));  // saved back once only
  Task pub;
  EXPECT_TRUE(MigrateLoadedTaskSchema(pub));
  EXPECT_EQ(pub.DiscoveryMode, "bt");
  Task future = loaded("paused");
  future.SchemaVersion = 2;  // left for Validate to refuse
  EXPECT_FALSE(MigrateLoadedTaskSchema(future));
  EXPECT_EQ(future.SchemaVersion, 2);
}

// A freshly loaded task has no engine work behind it, so a status that claims such work becomes
// paused. Queued and seeding depend on the data and the seed goal: complete data with an open goal
// keeps the status, while a reached goal or disabled seeding gives completed.
TEST(PrepareLoadedTaskTest, NoRecordStaysRunning) {
  struct Case {
    const char* name;
    std::function<void(Task&)> setup;
    bool want_changed;
    std::string want_status;
    std::string want_code;  // "" with the message cleared
    std::string want_message = "";
  };
  const std::string interrupted = "应用退出时任务仍在运行，已安全恢复为暂停状态";
  // With 100 bytes uploaded against a size of 100, MaxRatio 1 is just reached, hence completed.
  // One missing byte, 99 of 100, is enough to pause a queued task. An empty selection does not
  // count as complete, although 0 of 0 bytes are done.
  const Case cases[] = {
      {"downloading", [](Task& t) { t.Status = "downloading"; }, true, "paused", "BT_INTERRUPTED", interrupted},
      {"checking", [](Task& t) { t.Status = "checking"; }, true, "paused", "BT_INTERRUPTED", interrupted},
      {"stopping", [](Task& t) { t.Status = "stopping"; }, true, "paused", "BT_INTERRUPTED", interrupted},
      {"fetching", [](Task& t) { t.Status = "fetching_metadata"; }, true, "paused", "BT_INTERRUPTED",
       interrupted},
      {"queued, complete, seeding on, no limits",
       [](Task& t) { t.Status = "queued"; t.Seed.Enabled = true; }, true, "queued", ""},
      {"queued, complete, seeding off", [](Task& t) { t.Status = "queued"; }, true, "completed", ""},
      {"queued, ratio reached",
       [](Task& t) { t.Status = "queued"; t.Seed = {.Enabled = true, .MaxRatio = 1}; t.Uploaded = 100; },
       true, "completed", ""},
      {"queued, incomplete",
       [](Task& t) { t.Status = "queued"; t.Seed.Enabled = true; t.SelectedCompleted = 99; }, true,
       "paused", "BT_INTERRUPTED", interrupted},
      {"queued, nothing selected", [](Task& t) { t.Status = "queued"; t.SelectedSize = t.SelectedCompleted = 0; },
       true, "paused", "BT_INTERRUPTED", interrupted},
      {"seeding, nothing selected",
       [](Task& t) { t.Status = "seeding"; t.Seed.Enabled = true; t.SelectedSize = t.SelectedCompleted = 0; },
       true, "paused", "BT_INTERRUPTED", "应用退出时做种数据未完整，已安全恢复为暂停状态"},
      {"seeding, goal open",
       [](Task& t) { t.Status = "seeding"; t.Seed.Enabled = true; t.SelectedCompleted = 10; }, true,
       "seeding", ""},
      {"paused untouched", [](Task& t) { t.Status = "paused"; }, false, "paused", "BT_ENGINE_ERROR", "old"},
      {"failed untouched", [](Task& t) { t.Status = "failed"; }, false, "failed", "BT_ENGINE_ERROR", "old"},
      {"unknown untouched", [](Task& t) { t.Status = "weird"; }, false, "weird", "BT_ENGINE_ERROR", "old"},
      {"checking progress alone", [](Task& t) { t.Status = "completed"; t.CheckingProgress = 40; }, true,
       "completed", "BT_ENGINE_ERROR", "old"},
  };
  for (const auto& c : cases) {
    Task t = loaded("paused");
    c.setup(t);
    // PrepareLoadedTask works in place, so the old status and time are kept for the checks below.
    const Task before = t;
    EXPECT_EQ(PrepareLoadedTask(t, kNow), c.want_changed) << c.name;
    EXPECT_EQ(t.Status, c.want_status) << c.name;
    EXPECT_EQ(t.ErrorCode, c.want_code) << c.name;
    EXPECT_EQ(t.ErrorMessage, c.want_message) << c.name;
    EXPECT_EQ(t.CheckingProgress, 0) << c.name;
    EXPECT_EQ(t.UpdatedTime, c.want_changed ? kNow : before.UpdatedTime) << c.name;
    // The counters start at 5, 6, 7 and 8 and must drop to zero for tasks that were active or
    // queued; nothing is asked of the idle ones.
    if (!IsActiveStatus(before.Status) && before.Status != "queued") continue;
    EXPECT_EQ(t.DownloadSpeed + t.UploadSpeed + t.PeerCount + t.SeedCount, 0) << c.name;
    // A seeding task is taken to have its whole selection, so the "goal open" case goes from 10 to
    // 100 done bytes.
    if (before.Status == "seeding") {
      EXPECT_EQ(t.SelectedCompleted, t.SelectedSize) << c.name;
    }
  }
}

TEST(PrepareLoadedTaskTest, SeedingSessionClosesAtTheLastWrite) {
  Task t = loaded("seeding");
  t.Seed = {.Enabled = true, .MaxDuration = 60, .SeededSeconds = 0};
  t.UpdatedTime = kNow - seconds(1000);
  // The session began 90.2 s before the last write, which is stored as 91. Counting up to kNow
  // instead would credit about 1090 s.
  t.Seed.StartedAt = t.UpdatedTime - milliseconds(90'200);
  ASSERT_TRUE(PrepareLoadedTask(t, kNow));
  EXPECT_EQ(t.Seed.SeededSeconds, 91);  // rounded up, not counting the time the app was off
  EXPECT_FALSE(t.Seed.StartedAt);
  EXPECT_EQ(t.Status, "completed");

  // A last write stamped after the load time (a clock that went back): the
  // session ends now.
  Task later = loaded("seeding");
  // The last write lies 50 s ahead of kNow and the start 10 s behind it. Ending at the write would
  // credit 60 s; ending at kNow gives 10, below the goal of 600, so seeding goes on.
  later.Seed = {.Enabled = true, .MaxDuration = 600};
  later.UpdatedTime = kNow + seconds(50);
  later.Seed.StartedAt = kNow - seconds(10);
  ASSERT_TRUE(PrepareLoadedTask(later, kNow));
  EXPECT_EQ(later.Seed.SeededSeconds, 10);
  EXPECT_EQ(later.Status, "seeding");
}

TEST(SeedAccountingTest, GoalsAndSessions) {
  struct Case {
    SeedPolicy policy;
    int64_t uploaded;
    bool want;
  };
  // Disabled seeding counts as reached at once, and a limit of -1 sets no goal. With a size of
  // 100, ratio 2 needs 200 uploaded bytes, so 199 falls short. The duration goal is inclusive as
  // well: 29 of 30 is open, 30 is reached.
  const Case cases[] = {
      {{.Enabled = false}, 0, true},
      {{.Enabled = true}, 1'000'000, false},  // no goal: seeds until stopped
      {{.Enabled = true, .MaxRatio = -1, .MaxDuration = -1}, 1'000'000, false},
      {{.Enabled = true, .MaxRatio = 2}, 199, false},
      {{.Enabled = true, .MaxRatio = 2}, 200, true},
      {{.Enabled = true, .MaxDuration = 30, .SeededSeconds = 29}, 0, false},
      {{.Enabled = true, .MaxDuration = 30, .SeededSeconds = 30}, 0, true},
  };
  for (const auto& c : cases) {
    Task t = loaded("seeding");
    t.Seed = c.policy;
    t.Uploaded = c.uploaded;
    EXPECT_EQ(SeedPolicyReached(t, kNow), c.want) << c.policy.MaxRatio << " " << c.policy.MaxDuration;
  }
  // The open session counts with its fraction.
  Task t = loaded("seeding");
  // 20 stored seconds and 9.5 from the open session make 29.5; half a second later the sum is 30
  // and the goal is met. A clock before StartedAt adds nothing, rather than a negative time.
  t.Seed = {.Enabled = true, .MaxDuration = 30, .SeededSeconds = 20};
  t.Seed.StartedAt = kNow - milliseconds(9'500);
  EXPECT_DOUBLE_EQ(SeedElapsedSeconds(t, kNow), 29.5);
  EXPECT_FALSE(SeedPolicyReached(t, kNow));
  EXPECT_TRUE(SeedPolicyReached(t, kNow + milliseconds(500)));
  EXPECT_DOUBLE_EQ(SeedElapsedSeconds(t, kNow - seconds(60)), 20);  // before the start

  // Closing saturates and drops a session that has not begun.
  t.Seed.SeededSeconds = std::numeric_limits<int64_t>::max() - 3;
  // The session adds 9.5 s where only 3 are left below the maximum, and a plain signed sum would
  // overflow, which is undefined behaviour.
  FinishSeedSession(t, kNow);
  EXPECT_EQ(t.Seed.SeededSeconds, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(t.Seed.StartedAt);
  t.Seed.SeededSeconds = 5;
  t.Seed.StartedAt = kNow + seconds(10);
  FinishSeedSession(t, kNow);
  EXPECT_EQ(t.Seed.SeededSeconds, 5);
  EXPECT_FALSE(t.Seed.StartedAt);
}

}  // namespace
}  // namespace qorv::torrent
