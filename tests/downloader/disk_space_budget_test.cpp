#include "downloader/disk_space_budget.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "downloader/disk_space.h"
#include "support/temp_dir.h"
#include "downloader/test_sizes.h"

namespace qorv::downloader {
namespace {

using testutil::kMiB;

constexpr int64_t kPiece = 64 * 1024;

// A volume with `capacity` free bytes that the budget's admitted writes use
// up, counting its measurements.
class ShrinkingVolume {
 public:
  explicit ShrinkingVolume(int64_t capacity)
      : capacity_(capacity), scope_([this](const std::string&) -> Result<int64_t> {
          measurements_.fetch_add(1);
          return std::max<int64_t>(capacity_ - written_.load(), 0);
        }) {}
  void Wrote(int64_t n) { written_.fetch_add(n); }
  int Measurements() const { return measurements_.load(); }
  int64_t Written() const { return written_.load(); }

 private:
  const int64_t capacity_;
  std::atomic<int64_t> written_{0};
  std::atomic<int> measurements_{0};
  ScopedVolumeFreeSpace scope_;
};

// Writes pieces through the budget until it refuses one or `total` bytes
// are written; gives the refusal.
Status writeThrough(DiskSpaceBudget& budget, ShrinkingVolume& volume, int64_t total) {
  for (int64_t done = 0; done < total; done += kPiece) {
    if (Status st = budget.Reserve(kPiece); !st) return st;
    volume.Wrote(kPiece);
  }
  return Ok();
}

TEST(DiskSpaceBudgetTest, RoomyVolumeIsMeasuredOncePerInterval) {
  testing::TempDir dir;
  ShrinkingVolume volume(int64_t{1} << 40);
  DiskSpaceBudget budget(dir.File("out.bin"));
  ASSERT_TRUE(writeThrough(budget, volume, 64 * kMiB));
  // A piece per measurement would be 1,024 of them.
  EXPECT_LE(volume.Measurements(), 64 * kMiB / kDiskCheckIntervalBytes + 1);
  EXPECT_GE(volume.Measurements(), 64 * kMiB / kDiskCheckIntervalBytes);
}

TEST(DiskSpaceBudgetTest, FillingVolumeIsRefusedBeforeItsFreeSpaceIsExceeded) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    int64_t capacity;
  };
  // Below, at and above one interval, and not a whole number of pieces.
  for (const Case& c : {Case{"small", 3 * kMiB + 5}, Case{"interval", kDiskCheckIntervalBytes},
                        Case{"large", 40 * kMiB + kPiece / 2}}) {
    SCOPED_TRACE(c.name);
    ShrinkingVolume volume(c.capacity);
    DiskSpaceBudget budget(dir.File("out.bin"));
    Status st = writeThrough(budget, volume, c.capacity + 2 * kPiece);
    ASSERT_FALSE(st);
    const DiskSpaceError* e = st.error().As<DiskSpaceError>();
    ASSERT_NE(e, nullptr) << st.error().Message();
    EXPECT_TRUE(st.error().Is(ErrInsufficientDiskSpace));
    EXPECT_EQ(e->RequiredBytes, kPiece);
    EXPECT_EQ(e->AvailableBytes, c.capacity - volume.Written());
    // Every piece that fitted was let through, and none that did not.
    EXPECT_LT(c.capacity - volume.Written(), kPiece);
  }
}

TEST(DiskSpaceBudgetTest, ParallelWritersNeverTakeMoreThanWasFree) {
  testing::TempDir dir;
  const int64_t capacity = 24 * kMiB + 12345;
  ShrinkingVolume volume(capacity);
  DiskSpaceBudget budget(dir.File("out.bin"));
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      if (!writeThrough(budget, volume, capacity)) refused.fetch_add(1);
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(refused.load(), 8);
  // A measurement can count the pieces the other writers admitted but had
  // not yet written as free: at most seven pieces beyond the volume (a
  // real disk then fails that write as full).
  EXPECT_LE(volume.Written(), capacity + 7 * kPiece);
  // Refused only once less than a piece was left.
  EXPECT_GT(volume.Written(), capacity - kPiece);
}

TEST(DiskSpaceBudgetTest, InvalidatedBudgetMeasuresAgain) {
  testing::TempDir dir;
  ShrinkingVolume volume(int64_t{1} << 40);
  DiskSpaceBudget budget(dir.File("out.bin"));
  ASSERT_TRUE(budget.Reserve(kPiece));
  ASSERT_TRUE(budget.Reserve(kPiece));
  EXPECT_EQ(volume.Measurements(), 1);
  budget.Invalidate();
  ASSERT_TRUE(budget.Reserve(kPiece));
  EXPECT_EQ(volume.Measurements(), 2);
}

}  // namespace
}  // namespace qorv::downloader
