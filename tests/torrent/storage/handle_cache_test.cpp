// The data-file handle cache: forms and modes on first use, refusals,
// eviction at the bound, release and flush.

#include "torrent/storage/detail/handle_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace qorv::torrent::detail {
namespace {

using torrent::testing::HasText;
using torrent::testing::OpenFdCount;
using torrent::testing::SaveFolder;
namespace fs = std::filesystem;

// A copy of one file's handle state, taken so that a test can check it without holding the lock.
struct SlotView {
  bool cached;
  bool writable;
  bool dirty;
  int64_t users;
  std::string path;
};

SlotView slotOf(const StoreFile& f) {
  // All fields are read under one lock, so they describe the same moment.
  std::lock_guard lock(f.runtime->mu);
  return {f.runtime->handle.valid(), f.runtime->writable, f.runtime->dirty, f.runtime->users, f.runtime->path};
}

class HandleCacheTest : public ::testing::Test {
 protected:
  // Fills files_ before building the cache, which keeps a pointer to that vector. The files must
  // not be added to or moved afterwards, as leases and slots refer to them. With the default bound
  // of 0, idle handles are not evicted.
  void Use(std::vector<StoreFile> files, int64_t bound = 0) {
    files_ = std::move(files);
    cache_ = std::make_unique<HandleCache>(&files_, bound);
  }

  SaveFolder folder_;
  std::vector<StoreFile> files_;
  // Declared last and so destroyed first, while the files it points to still exist.
  std::unique_ptr<HandleCache> cache_;
};

// Three starting points, no part, a short one and a long one, must all end at the recorded 5000
// bytes before the first byte is written.
TEST_F(HandleCacheTest, FirstWriteMakesThePartAtItsLength) {
  std::vector<StoreFile> files;
  files.push_back(folder_.Record("content/sub/new.bin", 5000));
  files.push_back(folder_.Record("short.bin", 5000));
  files.push_back(folder_.Record("long.bin", 5000));
  folder_.Write("short.bin.part", "abc");
  folder_.Write("long.bin.part", std::string(9000, 'x'));
  Use(std::move(files));
  for (auto& f : files_) {
    auto lease = cache_->Acquire(f, /*for_write=*/true);
    ASSERT_TRUE(lease) << lease.error().Message();
    ASSERT_TRUE(lease->has_value());
    EXPECT_EQ(folder_.Size(f.final_name + ".part"), 5000) << f.final_name;
    SlotView s = slotOf(f);
    EXPECT_TRUE(s.writable && s.dirty);
    // Read while the lease is still held, hence one user. The lease ends with each pass, but the
    // handle stays cached.
    EXPECT_EQ(s.users, 1);
  }
  // Growing the short part keeps its old bytes and adds zeros after them.
  EXPECT_EQ(folder_.Read("short.bin.part").substr(0, 4), std::string("abc\0", 4));
  EXPECT_EQ(cache_->OpenHandles(), 3);
}

TEST_F(HandleCacheTest, ReadsFindNothingOrOpenTheActiveForm) {
  std::vector<StoreFile> files;
  files.push_back(folder_.Record("missing.bin", 4));
  files.push_back(folder_.Record("part.bin", 4));
  files.push_back(folder_.Record("final.bin", 4));
  folder_.Write("part.bin.part", "pppp");
  folder_.Write("final.bin", "ffff");
  Use(std::move(files));

  auto missing = cache_->Acquire(files_[0], false);
  ASSERT_TRUE(missing);
  // An empty optional inside a successful result means that there is nothing to read yet, which is
  // different from a failed open.
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(folder_.Exists("missing.bin.part"));
  EXPECT_EQ(cache_->OpenHandles(), 0);

  {
    auto part = cache_->Acquire(files_[1], false);
    ASSERT_TRUE(part && part->has_value());
    SlotView s = slotOf(files_[1]);
    // A part is opened read-write even for a read, so a later write need not open it again. It
    // only becomes dirty when a lease for writing is taken.
    EXPECT_TRUE(s.writable);
    EXPECT_FALSE(s.dirty);
  }
  {
    // The same read-write handle serves the later write.
    auto write = cache_->Acquire(files_[1], true);
    ASSERT_TRUE(write && write->has_value());
    EXPECT_TRUE(slotOf(files_[1]).dirty);
  }
  {
    auto final_read = cache_->Acquire(files_[2], false);
    ASSERT_TRUE(final_read && final_read->has_value());
    // A final file is opened read-only. The handle stays cached after this block, so the write
    // below meets the cached handle and not a fresh open.
    EXPECT_FALSE(slotOf(files_[2]).writable);
  }
  auto final_write = cache_->Acquire(files_[2], true);
  ASSERT_FALSE(final_write);
  EXPECT_EQ(final_write.error().Message(), "完成文件必须先降级为 .part 才能写入: " + files_[2].final_path);
  // The refused write must not leave a user behind, or the file could never be released.
  EXPECT_EQ(slotOf(files_[2]).users, 0);
}

// Here no handle is cached, so the refusal comes from looking at the forms on disk, with a
// different message from the cached case. No part may appear beside the final file.
TEST_F(HandleCacheTest, WriteToAnUncachedFinalFileIsRefused) {
  std::vector<StoreFile> files;
  files.push_back(folder_.Record("final.bin", 4));
  folder_.Write("final.bin", "ffff");
  Use(std::move(files));
  auto lease = cache_->Acquire(files_[0], true);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Message(), "写入前必须先把 final 文件降级为 .part: " + files_[0].final_path);
  EXPECT_FALSE(folder_.Exists("final.bin.part"));
  EXPECT_EQ(cache_->OpenHandles(), 0);
}

// A part that its owner may not write is given owner read and write, 0400 to 0600, so that the
// open can go ahead.
TEST_F(HandleCacheTest, UnwritablePartIsMadeWritable) {
  // Root can open the file whatever its mode, so the path that changes the permissions would not
  // be reached.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  std::vector<StoreFile> files;
  files.push_back(folder_.Record("ro.bin", 4));
  folder_.Write("ro.bin.part", "rrrr", 0400);
  Use(std::move(files));
  auto lease = cache_->Acquire(files_[0], true);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(folder_.Mode("ro.bin.part"), 0600);
}

// The bound limits idle handles but never takes one from a running read or write.
TEST_F(HandleCacheTest, EvictionClosesTheFirstIdleHandleFromTheCursor) {
  std::vector<StoreFile> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(folder_.Record("f" + std::to_string(i), 4));
    files.back().index = i;
  }
  Use(std::move(files), /*bound=*/2);
  std::optional<HandleLease> busy;
  {
    auto a = cache_->Acquire(files_[0], true);
    ASSERT_TRUE(a);
    // The lease moves out of the block, so file 0 keeps its user when a goes out of scope.
    busy = std::move(**a);  // file 0 stays in use
  }
  // The returned lease is a temporary and ends with this statement, which leaves file 1 cached and
  // idle.
  ASSERT_TRUE(cache_->Acquire(files_[1], true));  // released at once: idle
  EXPECT_EQ(cache_->OpenHandles(), 2);
  ASSERT_TRUE(cache_->Acquire(files_[2], true));
  // File 0 is busy, so file 1 went.
  EXPECT_TRUE(slotOf(files_[0]).cached);
  EXPECT_FALSE(slotOf(files_[1]).cached);
  EXPECT_TRUE(slotOf(files_[2]).cached);
  EXPECT_EQ(cache_->OpenHandles(), 2);

  // With every handle in use the open goes ahead above the bound, and the
  // release that leaves the cache above it closes idle handles down to it.
  auto c = cache_->Acquire(files_[2], false);
  ASSERT_TRUE(c);
  // Files 0 and 2 are both held, so no handle can be evicted and the count goes to 3 instead of
  // failing the open.
  auto d = cache_->Acquire(files_[3], true);
  ASSERT_TRUE(d);
  EXPECT_EQ(cache_->OpenHandles(), 3);
  // At this release file 0 is the only idle handle, as c and d still hold theirs. Closing it
  // brings the count from 3 back to 2.
  busy.reset();
  c->reset();
  d->reset();
  EXPECT_EQ(cache_->OpenHandles(), 2);
}

// A handle may be closed only when no lease uses it. SyncAndClose must work from each starting
// state: dirty, clean and not cached at all.
TEST_F(HandleCacheTest, ReleaseRefusesBusyHandlesAndFlushesOnlyDirtyOnes) {
  std::vector<StoreFile> files;
  files.push_back(folder_.Record("a.bin", 4));
  files.push_back(folder_.Record("b.bin", 4));
  folder_.Write("b.bin.part", "bbbb");
  Use(std::move(files));
  auto lease = cache_->Acquire(files_[0], true);
  ASSERT_TRUE(lease);
  auto st = cache_->Release(files_[0], true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "任务数据文件仍有 1 个活动 I/O: " + files_[0].final_path);
  // The refusal leaves the handle in place, so the running lease can still use it.
  EXPECT_TRUE(slotOf(files_[0]).cached);
  lease->reset();
  lease->reset();  // a second release leaves the count at 0
  EXPECT_EQ(slotOf(files_[0]).users, 0);

  // The handle of a.bin is still cached and included here, so closing it must lower the count by
  // exactly one.
  const int fds = OpenFdCount();
  ASSERT_TRUE(cache_->SyncAndClose(files_[0]));  // dirty, cached
  EXPECT_EQ(OpenFdCount(), fds - 1);
  ASSERT_TRUE(cache_->Acquire(files_[1], false));
  ASSERT_TRUE(cache_->SyncAndClose(files_[1]));  // clean, cached
  ASSERT_TRUE(cache_->SyncAndClose(files_[1]));  // uncached: opened, flushed, closed
  // The count is the same as after the first close, so the clean handle and the one opened just
  // for the flush were both closed.
  EXPECT_EQ(OpenFdCount(), fds - 1);
  EXPECT_EQ(cache_->OpenHandles(), 0);
}

// The cached descriptor still refers to the old file after the path has been given to another.
// Releasing it has to report that, since the writes went to a file that no longer has the name.
TEST_F(HandleCacheTest, APartReplacedWhileCachedFailsItsRelease) {
  std::vector<StoreFile> files;
  files.push_back(folder_.Record("a.bin", 4));
  Use(std::move(files));
  // The lease ends at once, but the handle stays cached and open, which the replacement below
  // relies on.
  ASSERT_TRUE(cache_->Acquire(files_[0], true));
  folder_.Write("other", "oooo");
  fs::rename(folder_.Path("other"), files_[0].PartPath());
  const int fds = OpenFdCount();
  auto st = cache_->Release(files_[0], false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "任务数据路径在打开期间发生替换: " + files_[0].PartPath());
  // The release fails and still empties the slot and closes the descriptor, so the next use opens
  // the path afresh and nothing leaks.
  EXPECT_FALSE(slotOf(files_[0]).cached);
  EXPECT_EQ(OpenFdCount(), fds - 1);
}

}  // namespace
}  // namespace qorv::torrent::detail
