#include "downloader/preallocate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
  ASSERT_TRUE(PreAllocate(dir.File("a.bin"), 10, FileClaim::kOwn));
  EXPECT_EQ(dir.Read("a.bin"), "0123456789");
}

TEST(PreAllocateTest, OtherSizesAreResizedKeepingLeadingContent) {
  qorv::testing::TempDir dir;
  dir.Write("a.bin", "0123456789");
  ASSERT_TRUE(PreAllocate(dir.File("a.bin"), 4, FileClaim::kOwn));
  EXPECT_EQ(dir.Read("a.bin"), "0123");
  ASSERT_TRUE(PreAllocate(dir.File("a.bin"), 6, FileClaim::kOwn));
  EXPECT_EQ(dir.Read("a.bin"), std::string("0123\0\0", 6));
  ASSERT_TRUE(PreAllocate(dir.File("a.bin"), 0, FileClaim::kOwn));
  EXPECT_EQ(fileSize(dir.File("a.bin")), 0);
}

TEST(PreAllocateTest, CreatesParentFolders) {
  qorv::testing::TempDir dir;
  const std::string path = dir.File("x/y/z.bin");
  ASSERT_TRUE(PreAllocate(path, 1 << 20, FileClaim::kOwn));
  EXPECT_EQ(fileSize(path), 1 << 20);
}

TEST(PreAllocateTest, FileInPlaceOfTheFolderFails) {
  qorv::testing::TempDir dir;
  dir.Write("x", "file, not folder");
  EXPECT_FALSE(PreAllocate(dir.File("x/a.bin"), 10, FileClaim::kOwn));
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0755), 0);
  EXPECT_FALSE(PreAllocate(dir.File("d"), 10, FileClaim::kOwn));
}

TEST(PreAllocateTest, ConcurrentCallsForOnePathAgree) {
  qorv::testing::TempDir dir;
  const std::string path = dir.File("same.bin");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(PreAllocate(path, 4096, FileClaim::kOwn)); });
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
      EXPECT_TRUE(PreAllocate(path, 1024 * (i + 1), FileClaim::kOwn));
      EXPECT_FALSE(PreAllocate(dir.File("x/" + std::to_string(i)), 10, FileClaim::kOwn));
    });
  }
  threads.clear();
  EXPECT_EQ(PreallocationLocksInUse(), 0u);
}

// A new task's file is created exclusively: whatever already stands at the
// path (a user's file, a file of just the right size, a link to another
// file) is refused with its own code and left byte for byte as it was.
TEST(PreAllocateTest, NewClaimNeverOpensAnExistingPath) {
  struct Case {
    const char* name;
    bool symlink;  // the path is a link to "victim"
    int64_t size;  // -1: CreateTargetFile (the stream's truncating open)
  };
  const Case cases[] = {
      {"other size", false, 100}, {"same size", false, 6}, {"empty", false, 0},
      {"stream", false, -1},      {"link", true, 100},     {"link stream", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qorv::testing::TempDir dir;
    dir.Write("victim", "theirs");
    const std::string path = dir.File("a.bin");
    if (c.symlink) {
      ASSERT_EQ(::symlink(dir.File("victim").c_str(), path.c_str()), 0);
    } else {
      dir.Write("a.bin", "theirs");
    }
    Error err;
    if (c.size < 0) {
      auto fd = CreateTargetFile(path, FileClaim::kNew);
      if (fd) ::close(*fd);
      ASSERT_FALSE(fd);
      err = fd.error();
    } else {
      Status st = PreAllocate(path, c.size, FileClaim::kNew);
      ASSERT_FALSE(st);
      err = st.error();
    }
    EXPECT_TRUE(err.Has(ErrorCode::kAlreadyExists)) << err.Message();
    EXPECT_NE(err.Message().find("目标文件已存在"), std::string::npos) << err.Message();
    EXPECT_EQ(dir.Read("a.bin"), "theirs");
    EXPECT_EQ(dir.Read("victim"), "theirs");
  }
}

// A run killed after creating its file, before the task's record said so:
// the next run of the same task finds the file tagged with its id and
// takes it as its own; another task's run, or a link to the tagged file,
// is refused as for any file already there.
TEST(PreAllocateTest, NewClaimTakesBackTheFileItsTaskCreatedBeforeACrash) {
  struct Case {
    const char* name;
    const char* owner;  // the later run's task
    bool via_link;      // the path is a link to the tagged file
    bool stream;        // CreateTargetFile instead of PreAllocate
    bool taken;
  };
  const Case cases[] = {
      {"same task", "t1", false, false, true},   {"same task, stream", "t1", false, true, true},
      {"other task", "t2", false, false, false}, {"no owner", "", false, false, false},
      {"link", "t1", true, false, false},        {"link, stream", "t1", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qorv::testing::TempDir dir;
    const std::string made = dir.File("made.bin");
    ASSERT_TRUE(PreAllocate(made, 8, FileClaim::kNew, "t1"));
    std::string path = made;
    if (c.via_link) {
      path = dir.File("a.bin");
      ASSERT_EQ(::symlink(made.c_str(), path.c_str()), 0);
    }
    Status st;
    if (c.stream) {
      auto fd = CreateTargetFile(path, FileClaim::kNew, c.owner);
      if (fd) {
        ::close(*fd);
      } else {
        st = Fail(fd.error());
      }
    } else {
      st = PreAllocate(path, 8, FileClaim::kNew, c.owner);
    }
    EXPECT_EQ(static_cast<bool>(st), c.taken) << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_TRUE(st.error().Has(ErrorCode::kAlreadyExists)) << st.error().Message();
    }
    // Refused: untouched. Taken by a stream: truncated for its first byte.
    EXPECT_EQ(fileSize(made), c.taken && c.stream ? 0 : 8);
  }
}

TEST(PreAllocateTest, NewClaimCreatesAMissingFileAndOnlyOneOfManyRacersWins) {
  qorv::testing::TempDir dir;
  ASSERT_TRUE(PreAllocate(dir.File("n/a.bin"), 4096, FileClaim::kNew));
  EXPECT_EQ(fileSize(dir.File("n/a.bin")), 4096);
  auto fd = CreateTargetFile(dir.File("s.bin"), FileClaim::kNew);
  ASSERT_TRUE(fd);
  ::close(*fd);

  const std::string path = dir.File("race.bin");
  std::atomic<int> won{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (PreAllocate(path, 4096, FileClaim::kNew)) ++won;
    });
  }
  threads.clear();
  EXPECT_EQ(won.load(), 1);
}

// The task's own file is reused by every road: the stream truncates it.
TEST(PreAllocateTest, OwnClaimStreamTruncatesTheTasksFile) {
  qorv::testing::TempDir dir;
  dir.Write("a.bin", "earlier run");
  auto fd = CreateTargetFile(dir.File("a.bin"), FileClaim::kOwn);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(fileSize(dir.File("a.bin")), 0);
}

}  // namespace
}  // namespace qorv::downloader
