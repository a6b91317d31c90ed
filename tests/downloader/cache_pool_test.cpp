#include "downloader/cache_pool.h"

#include <gtest/gtest.h>

#include "base/logger.h"
#include "downloader/preallocate.h"
#include "flaky_file.h"
#include "support/temp_dir.h"
#include "downloader/test_sizes.h"

namespace qorv::downloader {
namespace {

using testutil::kKiB;
using testutil::kMiB;

class CachePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("t.bin");
    ASSERT_TRUE(PreAllocate(path_, kMiB, FileClaim::kOwn));
    file_ = *DownloadFile::Open(path_);
  }
  qorv::testing::TempDir dir_;
  std::string path_;
  FilePtr file_;
};

TEST(CachePoolBudgetTest, BudgetIsClampedAndRaisedTo64MiB) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 64}, {-5, 64}, {100, 100}, {5000, 4096}};
  for (const auto& [mib, want] : cases) {
    EXPECT_EQ(GlobalCachePool::New(mib)->GetStats().total_mb, want) << mib;
  }
}

TEST(CachePoolBudgetTest, DesiredCachePerWorker) {
  struct Case {
    int64_t budget_mib, workers, want;
  };
  for (const Case& c : {Case{64, 8, 1048576}, Case{64, 64, 838860}, Case{0, 8, 262144}, Case{64, 0, 1048576},
                        Case{64, 1000, 838860}, Case{1, 64, 262144}}) {
    EXPECT_EQ(desiredWriteCachePerWorker(c.budget_mib, c.workers), c.want) << c.budget_mib << "/" << c.workers;
  }
}

TEST(CachePoolBudgetTest, GlobalPoolIsReplacedByInit) {
  InitGlobalCachePool(100);
  CachePoolPtr first = GetGlobalCachePool();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetStats().total_mb, 100);
  InitGlobalCachePool(0);
  EXPECT_NE(GetGlobalCachePool(), first);
  EXPECT_EQ(GetGlobalCachePool()->GetStats().total_mb, 64);
}

TEST_F(CachePoolTest, SmallRequestsGetAtLeast64KiBWhileThereIsRoom) {
  CachePoolPtr pool = GlobalCachePool::New(64);
  WriteBufferPtr small = pool->AcquireBuffer("t", 0, file_, 32 * kKiB);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->CacheCap(), 64 * kKiB);
  EXPECT_EQ(small->Key(), "t_0");

  // Leave 40 KiB free: the next worker writes directly.
  WriteBufferPtr big = pool->AcquireBuffer("t", 1, file_, 64 * kMiB - 64 * kKiB - 40 * kKiB);
  ASSERT_TRUE(big);
  EXPECT_EQ(pool->UsedBytes(), 64 * kMiB - 40 * kKiB);
  EXPECT_EQ(pool->AcquireBuffer("t", 2, file_, 32 * kKiB), nullptr);

  EXPECT_TRUE(big->Close());
  EXPECT_EQ(pool->UsedBytes(), 64 * kKiB);
  EXPECT_TRUE(small->Close());
  EXPECT_EQ(pool->UsedBytes(), 0);
}

TEST_F(CachePoolTest, SameWorkerOfTheSameRunGetsItsRegisteredBuffer) {
  CachePoolPtr pool = GlobalCachePool::New(64);
  WriteBufferPtr a = pool->AcquireBuffer("t", 3, file_, 256 * kKiB);
  EXPECT_EQ(pool->AcquireBuffer("t", 3, file_, 512 * kKiB), a);
  EXPECT_EQ(pool->UsedBytes(), 256 * kKiB);
}

// A buffer left registered by an earlier run (its release failed) is bound
// to that run's closed file; a new run must not inherit it.
TEST_F(CachePoolTest, LeftoverBufferOfAnEarlierRunIsRetired) {
  CachePoolPtr pool = GlobalCachePool::New(64);
  auto flaky = fakes::FlakyFile::Open(path_, 0);
  WriteBufferPtr old = pool->AcquireBuffer("t", 0, flaky, 256 * kKiB);
  ASSERT_TRUE(old->WriteAt("x", 0).ok());
  ASSERT_FALSE(old->Close());
  ASSERT_TRUE(flaky->Close());
  old.reset();

  WriteBufferPtr fresh = pool->AcquireBuffer("t", 0, file_, 256 * kKiB);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(pool->UsedBytes(), 256 * kKiB);
  ASSERT_TRUE(fresh->WriteAt("y", 0).ok());
  EXPECT_TRUE(fresh->Close());
  EXPECT_EQ(dir_.Read("t.bin")[0], 'y');
  EXPECT_EQ(pool->UsedBytes(), 0);
}

TEST_F(CachePoolTest, FailedFinalFlushKeepsTheBufferUntilDiscarded) {
  CachePoolPtr pool = GlobalCachePool::New(64);
  auto flaky = fakes::FlakyFile::Open(path_, 0);
  WriteBufferPtr buf = pool->AcquireBuffer("t", 0, flaky, 256 * kKiB);
  ASSERT_TRUE(buf->WriteAt("pending", 0).ok());
  EXPECT_FALSE(buf->Close());
  EXPECT_EQ(pool->UsedBytes(), 256 * kKiB);
  EXPECT_EQ(pool->AcquireBuffer("t", 0, flaky, 256 * kKiB), buf);
  buf->Discard();
  EXPECT_TRUE(buf->Close());
  EXPECT_EQ(pool->UsedBytes(), 0);
}

TEST_F(CachePoolTest, ShrinkingTheBudgetFlushesEveryBufferButFreesNothing) {
  CachePoolPtr pool = GlobalCachePool::New(256);
  WriteBufferPtr a = pool->AcquireBuffer("t", 0, file_, 256 * kKiB);
  WriteBufferPtr b = pool->AcquireBuffer("t", 1, file_, 256 * kKiB);
  ASSERT_TRUE(a->WriteAt("aa", 0).ok());
  ASSERT_TRUE(b->WriteAt("bb", 100).ok());
  WriteBufferPtr idle = pool->AcquireBuffer("t", 2, file_, 256 * kKiB);
  LogCapture log;
  pool->UpdateTotalSize(64);
  EXPECT_TRUE(log.Contains("[GlobalCachePool] 缓存大小更新: 256 MB -> 64 MB"));
  const std::string data = dir_.Read("t.bin");
  EXPECT_EQ(data.substr(0, 2), "aa");
  EXPECT_EQ(data.substr(100, 2), "bb");
  EXPECT_EQ(pool->GetStats().used_mb, 0);  // 768 KiB, rounded down
  EXPECT_EQ(pool->UsedBytes(), 3 * 256 * kKiB);
  EXPECT_EQ(pool->GetStats().total_mb, 64);
}

}  // namespace
}  // namespace qorv::downloader
