/*
 * Checks the debug helpers that fill the program with sample tasks and filter rules, and the
 * platform hooks around native notifications. The generator is tested first as a pure function of
 * count, seed and a given time, with no manager involved. The injection tests then run against a
 * real download manager in a fixture that gives it its own data folder and its own TMPDIR, and
 * they judge the result through the manager's getters. The notification test needs no fixture and
 * compares outcomes by the platform name passed in.
 */
#include "app/debug_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "manager/download_manager.h"
#include "shell/freedesktop_notifications.h"
#include "support/offline_settings.h"
#include "support/temp_dir.h"

namespace qorv::app {
namespace {

using downloader::TaskStatus;
constexpr int64_t kMiB = 1024 * 1024;

TEST(DebugTasks, SamplesStayInTheRangesOfTheirStatus) {
  // One instant serves both as the generator's input and as the reference for the age checks, so a
  // slow run cannot push a sample past the 719-hour limit.
  const WallTime now = std::chrono::system_clock::now();
  const auto samples = MakeDebugTasks(kDebugTaskCount, kDebugTaskSeed, now);
  ASSERT_EQ(samples.size(), 500u);
  std::map<TaskStatus, int> per_status;
  std::set<std::string> errors;
  for (const auto& s : samples) {
    ++per_status[s.status];
    SCOPED_TRACE(s.file_name);
    EXPECT_GE(s.total_size, 1 * kMiB);
    EXPECT_LE(s.total_size, 4096 * kMiB);
    EXPECT_EQ(s.total_size % kMiB, 0);
    EXPECT_TRUE(s.url.starts_with("https://") && s.url.ends_with("/" + s.file_name)) << s.url;
    EXPECT_LE(now - s.created_time, std::chrono::hours(719));
    EXPECT_GE(now - s.created_time, std::chrono::hours(0));
    // Progress is a percentage derived from the byte counts: 512 MiB of 1024 MiB must read 50. The
    // tolerance only absorbs floating-point rounding.
    EXPECT_NEAR(s.progress, static_cast<double>(s.downloaded) / static_cast<double>(s.total_size) * 100, 1e-9);
    switch (s.status) {
      case TaskStatus::kCompleted:
        EXPECT_EQ(s.downloaded, s.total_size);
        // Exact equality holds here because a nonzero size divided by itself is exactly 1.
        EXPECT_EQ(s.progress, 100);
        EXPECT_EQ(s.error_message, "");
        break;
      case TaskStatus::kQueued:
        EXPECT_EQ(s.downloaded, 0);
        EXPECT_EQ(s.error_message, "");
        break;
      case TaskStatus::kPaused:
        EXPECT_GE(s.progress, 5 - 1e-6);
        EXPECT_LT(s.progress, 95);
        EXPECT_EQ(s.error_message, "");
        break;
      case TaskStatus::kFailed:
        EXPECT_LT(s.progress, 50);
        errors.insert(s.error_message);
        break;
      // A sample may have only the four statuses above; another one fails the test instead of
      // skipping the checks.
      default:
        ADD_FAILURE() << "status " << ToString(s.status);
    }
  }
  // 500 draws of the 40/25/15/20 mix land near their shares.
  EXPECT_NEAR(per_status[TaskStatus::kCompleted], 200, 45);
  EXPECT_NEAR(per_status[TaskStatus::kPaused], 125, 40);
  EXPECT_NEAR(per_status[TaskStatus::kFailed], 75, 35);
  EXPECT_NEAR(per_status[TaskStatus::kQueued], 100, 35);
  // Set equality works both ways: an unexpected message fails, and so does a listed one that no
  // failed sample drew.
  EXPECT_EQ(errors, (std::set<std::string>{"连接超时", "服务器返回 403 Forbidden", "磁盘空间不足", "DNS 解析失败",
                                           "SSL 证书验证失败"}));
}

TEST(DebugTasks, NamesCarryTheirIndexAndTheSeedFixesTheList) {
  const WallTime now = std::chrono::system_clock::now();
  const auto a = MakeDebugTasks(kDebugTaskCount, kDebugTaskSeed, now);
  // Sharing `now` as well as the seed is what allows creation times to be compared exactly.
  const auto b = MakeDebugTasks(kDebugTaskCount, kDebugTaskSeed, now);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].file_name, b[i].file_name);
    EXPECT_EQ(a[i].total_size, b[i].total_size);
    EXPECT_EQ(a[i].downloaded, b[i].downloaded);
    EXPECT_EQ(a[i].created_time, b[i].created_time);
  }
  // The index is zero-padded to four digits and sits right before the extension, so sample 0
  // carries "_0000." and sample 499 "_0499.".
  EXPECT_NE(a[0].file_name.find("_0000."), std::string::npos) << a[0].file_name;
  EXPECT_NE(a[499].file_name.find("_0499."), std::string::npos) << a[499].file_name;
  const auto other = MakeDebugTasks(kDebugTaskCount, kDebugTaskSeed + 1, now);
  int same = 0;
  for (size_t i = 0; i < a.size(); ++i) same += a[i].total_size == other[i].total_size;
  // Two seeds can give equal sizes at some positions by chance, so a few matches out of 500 are
  // tolerated.
  EXPECT_LT(same, 20);
}

class DebugInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied at once, since the pointer from getenv may not survive the setenv that follows.
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    qorv::testing::KeepTrackerListsOffline(data_.path());
    manager::DownloadManagerOptions options;
    options.data_dir = data_.path();
    mgr_ = manager::DownloadManager::Create(options);
  }
  void TearDown() override {
    (void)mgr_->Shutdown();
    mgr_.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  qorv::testing::TempDir data_;
  qorv::testing::TempDir tmp_;
  // Empty when TMPDIR was not set at all, in which case TearDown unsets it rather than leaving an
  // empty value.
  std::optional<std::string> old_tmpdir_;
  std::unique_ptr<manager::DownloadManager> mgr_;
};

TEST_F(DebugInjection, AddsFiveHundredTasksWithDebugIds) {
  injectDebugTasks(*mgr_, kDebugTaskCount);
  const auto tasks = mgr_->GetTasks();
  ASSERT_EQ(tasks.size(), 500u);
  for (const auto& t : tasks) EXPECT_TRUE(t->ID.starts_with("debug-" + t->FileName + "-")) << t->ID;
}

// A sample's path is only a name in the temporary folder: deleting it
// "with files" must not take an unrelated file of that name with it.
TEST_F(DebugInjection, DeletingASampleWithFilesRemovesNoFile) {
  injectDebugTasks(*mgr_, 3);
  const auto tasks = mgr_->GetTasks();
  ASSERT_EQ(tasks.size(), 3u);
  const std::string& name = tasks[0]->FileName;
  // Written only after the injection, at the name the sample already claims, so the file cannot
  // belong to the task.
  tmp_.Write(name, "someone else's file");
  ASSERT_TRUE(mgr_->DeleteTask(tasks[0]->ID, true));
  EXPECT_EQ(tmp_.Read(name), "someone else's file");
  EXPECT_EQ(mgr_->GetTasks().size(), 2u);
}

TEST_F(DebugInjection, TwoRunsOfTheFilterSwitchLeaveTheSameTenRules) {
  const config::ExtensionTakeoverFilterSettings want = DebugTakeoverFilter();
  // The second pass catches a helper that appends: five rules per list would become ten and no
  // longer equal `want`.
  for (int run = 0; run < 2; ++run) {
    injectDebugTakeoverFilterRules(*mgr_);
    const auto stored = mgr_->GetSettings().ExtensionTakeoverFilter;
    SCOPED_TRACE(run);
    EXPECT_EQ(stored.Whitelist, want.Whitelist);
    EXPECT_EQ(stored.Blacklist, want.Blacklist);
    EXPECT_EQ(stored.ListOrder, (std::vector<std::string>{"blacklist", "whitelist"}));
    EXPECT_TRUE(stored.WhitelistEnabled && stored.BlacklistEnabled);
    EXPECT_FALSE(stored.UpdatedAt.empty());
  }
  for (const auto* list : {&want.Whitelist, &want.Blacklist}) {
    ASSERT_EQ(list->size(), 5u);
    for (const auto& r : *list) EXPECT_TRUE(r.Enabled && !r.CaseSensitive) << r.ID;
  }
}

TEST(NativeNotificationHooks, StartFailureIsReportedOnLinuxOnly) {
  qorv::testing::TempDir dir;
  shell::FreedesktopNotificationService::Options o;
  // Nothing creates this socket in the fresh folder, so connecting to the bus has to fail.
  o.bus_address = "unix:path=" + dir.File("no-bus");
  auto unreachable = std::make_shared<shell::FreedesktopNotificationService>(o);
  auto st = initializeNativeNotificationService("linux", unreachable);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("linux native notification startup failed: ")) << st.error().Message();
  // The same unreachable service counts as success under another platform name, and a null service
  // does so even on Linux.
  EXPECT_TRUE(initializeNativeNotificationService("darwin", unreachable));
  EXPECT_TRUE(initializeNativeNotificationService("linux", nullptr));
  // Shutting down must also succeed for a service whose start failed.
  EXPECT_TRUE(shutdownNativeNotificationService("linux", unreachable));
  EXPECT_TRUE(shutdownNativeNotificationService("darwin", nullptr));
}

}  // namespace
}  // namespace qorv::app
