#include "downloader/preallocate.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(PreAllocateTest, RightSizeIsLeftUntouched) {
  qorv::testing::TempDir dir;
  dir.Write("a.bin", "0123456789");
  ASSERT_TRUE(PreAllocate(dir.File("a.bin"), 10));
  EXPECT_EQ(dir.Read("a.bin"), "0123456789");
}

TEST(PreAllocateTest, OtherSizesAreResizedKeepingLeadingContent) {
  qorv::testing::TempDir dir;
  dir.Write("a.bin", "0123456789");
  ASSERT_TRUE(PreAllocate(dir.File("a.bin"), 4));
  EXPECT_EQ(dir.Read("a.bin"), "0123");
  ASSERT_TRUE(PreAllocate(dir.File("a.bin"), 6));
  EXPECT_EQ(dir.Read("a.bin"), std::string("0123\0\0", 6));
  ASSERT_TRUE(PreAllocate(dir.File("a.bin"), 0));
  EXPECT_EQ(fileSize(dir.File("a.bin")), 0);
}

TEST(PreAllocateTest, CreatesParentFolders) {
  qorv::testing::TempDir dir;
  const std::string path = dir.File("x/y/z.bin");
  ASSERT_TRUE(PreAllocate(path, 1 << 20));
  EXPECT_EQ(fileSize(path), 1 << 20);
}

TEST(PreAllocateTest, FileInPlaceOfTheFolderFails) {
  qorv::testing::TempDir dir;
  dir.Write("x", "file, not folder");
  EXPECT_FALSE(PreAllocate(dir.File("x/a.bin"), 10));
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0755), 0);
  EXPECT_FALSE(PreAllocate(dir.File("d"), 10));
}

TEST(PreAllocateTest, ConcurrentCallsForOnePathAgree) {
  qorv::testing::TempDir dir;
  const std::string path = dir.File("same.bin");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(PreAllocate(path, 4096)); });
  threads.clear();
  EXPECT_EQ(fileSize(path), 4096);
  EXPECT_EQ(PreallocationLocksInUse(), 0u);  // the path's lock went with its last user
}

// A long-running process prepares many files: the per-path locks do not
// pile up, whether the call succeeded or failed.
TEST(PreAllocateTest, PathLocksGoWithTheirLastUser) {
  qorv::testing::TempDir dir;
  dir.Write("x", "file, not folder");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const std::string path = dir.File("f" + std::to_string(i % 4) + ".bin");
      EXPECT_TRUE(PreAllocate(path, 1024 * (i + 1)));
      EXPECT_FALSE(PreAllocate(dir.File("x/" + std::to_string(i)), 10));
    });
  }
  threads.clear();
  EXPECT_EQ(PreallocationLocksInUse(), 0u);
}

}  // namespace
}  // namespace qorv::downloader
