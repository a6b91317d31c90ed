/*
 * Checks the program lock, the data folder lock and the choice of runtime folder, with repeated
 * calls in one process playing the part of a second program. The returned holder keeps its lock
 * until it is reset or goes out of scope, so the tests keep it in a variable while they try again.
 * A TryLock that is refused with true as its second argument also sends a wake-up, which the
 * holder collects through WaitActivation. Folders come from XDG_RUNTIME_DIR or TMPDIR, so tests
 * change these variables around the calls and clear TMPDIR themselves.
 */
#include "shell/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "support/temp_dir.h"

namespace qorv::shell {
namespace {

// Points the lock at a fresh private runtime folder for each test.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = dir_.path() + "/run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  qorv::testing::TempDir dir_;
  std::string runtime_;
};

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilFirstGoes) {
  auto first = TryLock("singleton", false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->LockPath(), runtime_ + "/qorv_go_singleton.lock");
  auto second = TryLock("singleton", false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "应用已在运行");
  // Destroys the holder inside the result; the result itself still counts as a success but now
  // owns nothing.
  first->reset();
  EXPECT_TRUE(TryLock("singleton", false));
}

TEST_F(SingleInstanceTest, StaleFilesOfACrashedHolderAreTakenOver) {
  { std::ofstream(runtime_ + "/qorv_go_singleton.lock") << "999999"; }
  { std::ofstream(runtime_ + "/qorv_go_singleton.sock") << "stale"; }
  // Both files exist here but no one holds the lock, so their mere presence must not count as a
  // running program.
  auto lock = TryLock("singleton", false);
  ASSERT_TRUE(lock);
  // Comparing the whole text also proves the old one was cut off: 1234 written over 999999 without
  // truncation would read 123499.
  EXPECT_EQ(*ReadFile(runtime_ + "/qorv_go_singleton.lock"), std::to_string(::getpid()));
  // The stale socket file was replaced by a live socket: wake-ups arrive.
  EXPECT_FALSE(TryLock("singleton", true));
  // The wake-up is handled on another thread, so the wait gets time instead of expecting the
  // signal at once.
  EXPECT_TRUE((*lock)->WaitActivation(std::chrono::seconds(5)));
}

TEST_F(SingleInstanceTest, WakeUpsMergeWhileOnePending) {
  auto lock = TryLock("singleton", false);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(TryLock("singleton", true));
  EXPECT_FALSE(TryLock("singleton", true));
  // The accept thread has taken both connections before the signal is read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // If WaitActivation ran between the two arrivals, the second would leave a new signal pending
  // and the last check would fail. The deadline keeps a lost wake-up from hanging the test; the
  // assertion after the loop then reports the count.
  while ((*lock)->WakeUpsReceived() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ((*lock)->WakeUpsReceived(), 2);
  EXPECT_TRUE((*lock)->WaitActivation(std::chrono::seconds(5)));
  // Both arrived before the first read, so nothing is left pending.
  EXPECT_FALSE((*lock)->WaitActivation(std::chrono::milliseconds(0)));
}

TEST_F(SingleInstanceTest, SymlinkAtLockPathIsNotFollowed) {
  std::string target = dir_.path() + "/victim";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), (runtime_ + "/qorv_go_singleton.lock").c_str()), 0);
  auto lock = TryLock("singleton", false);
  ASSERT_FALSE(lock);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // system's own wording open.
  EXPECT_EQ(lock.error().Message().rfind("无法打开锁文件: ", 0), 0u);
  EXPECT_EQ(*ReadFile(target), "keep");
}

TEST_F(SingleInstanceTest, FallbackFolderIsPrivateAndIgnoresTrailingSlash) {
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string tmp = dir_.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
  ::setenv("TMPDIR", (tmp + "/").c_str(), 1);
  auto a = RuntimeDir();
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto b = RuntimeDir();
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(a && b);
  // The paths are compared as text, so a doubled slash from the first TMPDIR value would make them
  // differ.
  EXPECT_EQ(*a, *b);
  struct stat st;
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A world-writable folder in its place is refused.
  ASSERT_EQ(::chmod(a->c_str(), 0777), 0);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_FALSE(RuntimeDir());
  ::unsetenv("TMPDIR");
}

// A folder named by the environment that does not exist is that error,
// never "already running"; one that exists but is not ours alone gives way
// to our own folder under the temporary folder.
TEST_F(SingleInstanceTest, MissingRuntimeFoldersAreReportedAsThemselves) {
  const std::string missing = dir_.path() + "/gone";
  // A null pointer means the variable is unset. The other pointers refer to the buffer of
  // `missing`, which has to outlive the table.
  struct Case {
    const char* xdg;
    const char* tmpdir;
    std::string want;
  } cases[] = {
      {missing.c_str(), nullptr, "无法打开锁文件: XDG_RUNTIME_DIR " + missing + ": No such file or directory"},
      {nullptr, missing.c_str(), "无法打开锁文件: TMPDIR " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    c.xdg ? ::setenv("XDG_RUNTIME_DIR", c.xdg, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    c.tmpdir ? ::setenv("TMPDIR", c.tmpdir, 1) : ::unsetenv("TMPDIR");
    auto lock = TryLock("singleton", false);
    ::unsetenv("TMPDIR");
    ASSERT_FALSE(lock);
    // Callers can tell the two outcomes apart by this error value, so a folder problem must not
    // carry it.
    EXPECT_FALSE(lock.error().Is(ErrAlreadyRunning));
    EXPECT_EQ(lock.error().Message(), c.want);
  }

  const std::string shared = dir_.path() + "/shared";
  const std::string tmp = dir_.path() + "/tmp";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir (0777 under 022 becomes 0755); chmod is what makes the
  // folder writable for others.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto dir = RuntimeDir();
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, tmp + "/qorv-" + std::to_string(::geteuid()));
}

TEST_F(SingleInstanceTest, DataFolderLockHoldsAcrossRuntimeFolders) {
  const std::string data = dir_.path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  auto first = LockDataFolder(data);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->Path(), data + "/qorv_data.lock");
  // Another runtime folder (no XDG_RUNTIME_DIR) gives another runtime lock,
  // but the same data folder stays refused.
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string tmp = dir_.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto runtime = TryLock("singleton", false);
  ::unsetenv("TMPDIR");
  // The runtime lock is free here, so the refusal that follows comes from the lock file inside the
  // data folder.
  ASSERT_TRUE(runtime) << runtime.error().Message();
  auto second = LockDataFolder(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrAlreadyRunning));
  EXPECT_EQ(second.error().Message(), "应用已在运行");
  first->reset();
  // The temporary result is dropped at the end of the statement, which frees the lock again.
  EXPECT_TRUE(LockDataFolder(data));
}

TEST_F(SingleInstanceTest, DataFolderLockNeverFollowsALink) {
  const std::string data = dir_.path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  std::string target = dir_.path() + "/victim";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), (data + "/qorv_data.lock").c_str()), 0);
  auto lock = LockDataFolder(data);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(ErrAlreadyRunning));
  EXPECT_EQ(lock.error().Message().rfind("无法打开锁文件: ", 0), 0u);
  // Unchanged text shows that the target was neither truncated nor given a process id.
  EXPECT_EQ(*ReadFile(target), "keep");
}

}  // namespace
}  // namespace qorv::shell
