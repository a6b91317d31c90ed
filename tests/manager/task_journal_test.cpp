#include "manager/task_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "downloader/disk_space.h"
#include "small_volume.h"
#include "support/temp_dir.h"

namespace qorv::manager::detail {
namespace {

using Op = JournalRecord::Op;

JournalRecord put(const std::string& key, const std::string& value) { return {Op::kPut, key, value}; }
JournalRecord del(const std::string& key) { return {Op::kDelete, key, {}}; }

std::vector<std::string> describe(const std::vector<JournalRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back((r.op == Op::kPut ? "put " : "del ") + r.key + "=" + r.value);
  return out;
}

constexpr size_t kCapacity = 64 * 1024;

class TaskJournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<TaskJournal> Open(size_t capacity = kCapacity) {
    auto j = TaskJournal::Open(path_, capacity);
    EXPECT_TRUE(j) << j.error().Message();
    return j ? std::move(*j) : nullptr;
  }
  // Overwrites `n` bytes at `offset`, as a write cut short by a crash
  // leaves them.
  void Scribble(size_t offset, size_t n, char c = '\x5a') {
    int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string bytes(n, c);
    ASSERT_EQ(::pwrite(fd, bytes.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    ::close(fd);
  }
  qorv::testing::TempDir dir_;
  std::string path_ = dir_.File("qorv_tasks.db-journal");
};

TEST_F(TaskJournalTest, NewFileIsOwnerOnlyZeroFilledAndEmpty) {
  auto j = Open();
  EXPECT_TRUE(j->Writable());
  EXPECT_TRUE(j->Empty());
  EXPECT_TRUE(j->TakeRecovered().empty());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kCapacity);
}

TEST_F(TaskJournalTest, CompleteBatchesComeBackInOrder) {
  {
    auto j = Open();
    ASSERT_TRUE(j->Append({put("1", "a"), put("2", "b")}));
    ASSERT_TRUE(j->Append({del("1")}));
    ASSERT_TRUE(j->Append({put("3", std::string(5000, 'x'))}));
  }
  auto j = Open();
  EXPECT_FALSE(j->Empty());
  auto got = describe(j->TakeRecovered());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "put 1=a");
  EXPECT_EQ(got[1], "put 2=b");
  EXPECT_EQ(got[2], "del 1=");
  EXPECT_EQ(got[3], "put 3=" + std::string(5000, 'x'));
}

// A crash in the middle of an append: whatever part of the last batch reached
// the disk, none of it counts, and nothing before it is lost.
TEST_F(TaskJournalTest, ATornLastBatchCountsNotAtAll) {
  const std::vector<JournalRecord> first = {put("1", "a")};
  const std::vector<JournalRecord> second = {put("2", std::string(300, 'b')), put("3", std::string(300, 'c'))};
  const size_t first_size = TaskJournal::EncodedSize(first);
  const size_t second_size = TaskJournal::EncodedSize(second);
  struct Case {
    const char* name;
    size_t offset;  // into the second batch
    size_t bytes;
  };
  const Case cases[] = {
      {"first record's header", 0, 8},
      {"first record's value", TaskJournal::kRecordHeaderSize + 100, 4},
      {"last record's header", second_size / 2, 4},
      {"last record's last byte", second_size - 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    {
      auto j = Open();
      ASSERT_TRUE(j->Append(first));
      ASSERT_TRUE(j->Append(second));
    }
    Scribble(first_size + c.offset, c.bytes);
    auto j = Open();
    EXPECT_EQ(describe(j->TakeRecovered()), (std::vector<std::string>{"put 1=a"}));
  }
}

// Records of a torn batch carry the epoch and the seqs that would come next:
// an append of the right length could make them a batch again. A journal
// found holding records takes none until its owner has applied them and
// reset it.
TEST_F(TaskJournalTest, AJournalFoundWithRecordsTakesNoneUntilReset) {
  const std::vector<JournalRecord> torn = {put("2", "old-a"), put("3", "old-b"), put("4", "old-c")};
  {
    auto j = Open();
    ASSERT_TRUE(j->Append({put("1", "a")}));
    ASSERT_TRUE(j->Append(torn));
  }
  // The middle record is damaged; the last one, which ends the batch, is not.
  const size_t torn_at = TaskJournal::EncodedSize({put("1", "a")});
  Scribble(torn_at + TaskJournal::EncodedSize({torn[0]}) + 4, 4);
  {
    auto j = Open();
    EXPECT_EQ(describe(j->TakeRecovered()), (std::vector<std::string>{"put 1=a"}));
    // Two records exactly as long as the first two torn ones: the intact
    // last one would follow them with the next seq.
    EXPECT_FALSE(j->Append({put("2", "new-a"), put("3", "new-b")}));
    ASSERT_TRUE(j->Reset());
    ASSERT_TRUE(j->Append({put("2", "new-a"), put("3", "new-b")}));
  }
  auto j = Open();
  EXPECT_EQ(describe(j->TakeRecovered()), (std::vector<std::string>{"put 2=new-a", "put 3=new-b"}));
}

TEST_F(TaskJournalTest, ResetEndsEveryRecordAndOlderOnesNeverJoinTheNewEpoch) {
  {
    auto j = Open();
    ASSERT_TRUE(j->Append({put("1", std::string(2000, 'a')), put("2", "b")}));
    ASSERT_TRUE(j->Append({put("3", "c")}));
    ASSERT_TRUE(j->Reset());
    EXPECT_TRUE(j->Empty());
  }
  {
    auto j = Open();
    EXPECT_TRUE(j->TakeRecovered().empty());
    // A short record: the older ones further on stay on the disk.
    ASSERT_TRUE(j->Append({put("4", "d")}));
  }
  auto j = Open();
  EXPECT_EQ(describe(j->TakeRecovered()), (std::vector<std::string>{"put 4=d"}));
}

TEST_F(TaskJournalTest, ABatchThatDoesNotFitIsRefusedAndWritesNothing) {
  auto j = Open(4096);
  ASSERT_TRUE(j->Append({put("1", std::string(3000, 'a'))}));
  EXPECT_FALSE(j->Fits(TaskJournal::EncodedSize({put("2", std::string(2000, 'b'))})));
  auto st = j->Append({put("2", std::string(2000, 'b'))});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrJournalFull));
  j.reset();
  EXPECT_EQ(Open(4096)->TakeRecovered().size(), 1u);
}

TEST_F(TaskJournalTest, ASecondOpenerReadsButNeverWrites) {
  auto writer = Open();
  ASSERT_TRUE(writer->Append({put("1", "a")}));
  auto reader = Open();
  EXPECT_FALSE(reader->Writable());
  EXPECT_EQ(describe(reader->TakeRecovered()), (std::vector<std::string>{"put 1=a"}));
  EXPECT_FALSE(reader->Append({put("2", "b")}));
  EXPECT_FALSE(reader->Reset());
  // The writer's records are untouched.
  ASSERT_TRUE(writer->Append({put("3", "c")}));
  writer.reset();
  reader.reset();
  EXPECT_EQ(describe(Open()->TakeRecovered()), (std::vector<std::string>{"put 1=a", "put 3=c"}));
}

// The fill adapts to the room the volume has above what the caller keeps
// free; a journal of an earlier run keeps the blocks it has.
TEST(TaskJournalSpaceTest, TheFillTakesAtMostHalfOfTheRoomAboveTheKeptFree) {
  constexpr int64_t kKeep = 4 << 20;
  constexpr size_t kAsked = 4 << 20;
  struct Case {
    const char* name;
    size_t existing;     // bytes of an earlier journal, 0: none
    int64_t free_above;  // free bytes above kKeep
    size_t capacity;
  };
  const Case cases[] = {
      {"plenty", 0, int64_t{64} << 20, kAsked},
      {"half the room, in whole steps", 0, (int64_t{1} << 20) + 1000, 512 << 10},
      {"below the minimum: none", 0, 100 << 10, 0},
      {"nothing above the kept free", 0, -(int64_t{1} << 20), 0},
      {"an earlier journal keeps its size", 64 << 10, 0, 64 << 10},
      {"an earlier journal grows with room", 64 << 10, int64_t{64} << 20, kAsked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv::testing::TempDir dir;
    const std::string path = dir.File("qorv_tasks.db-journal");
    if (c.existing > 0) {
      ASSERT_TRUE(TaskJournal::Open(path, c.existing));
    }
    downloader::ScopedVolumeFreeSpace fake(
        [&](const std::string&) -> Result<int64_t> { return kKeep + c.free_above; });
    auto opened = TaskJournal::Open(path, kAsked, kKeep);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto& j = *opened;
    EXPECT_EQ(j->Capacity(), c.capacity);
    EXPECT_FALSE(j->FillError());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.capacity);
    // A journal without room takes no batch: its owner writes elsewhere.
    if (c.capacity == 0) {
      EXPECT_TRUE(j->Append({put("1", "a")}).error().Is(ErrJournalFull));
    }
  }
}

// A fill the volume cannot hold (it filled after the free space was read)
// is given back whole, and the journal keeps the size it had.
TEST(TaskJournalSpaceTest, AFailedFillIsGivenBackAndTheRecordsStay) {
  testing::SmallVolume vol(1 << 20);
  if (!vol.SkipReason().empty()) GTEST_SKIP() << vol.SkipReason();
  const std::string path = vol.File("qorv_tasks.db-journal");
  {
    auto first = TaskJournal::Open(path, 64 << 10);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->Append({put("1", "kept")}));
  }
  const int64_t before = vol.Free();
  // The volume claims room it does not have.
  downloader::ScopedVolumeFreeSpace fake([](const std::string&) -> Result<int64_t> { return int64_t{1} << 40; });
  auto opened = TaskJournal::Open(path, 8 << 20);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& j = *opened;
  ASSERT_TRUE(j->FillError());
  EXPECT_TRUE(downloader::IsDiskSpaceError(j->FillError())) << j->FillError().Message();
  EXPECT_EQ(j->Capacity(), size_t{64} << 10);
  EXPECT_EQ(vol.Free(), before);
  EXPECT_EQ(describe(j->TakeRecovered()), (std::vector<std::string>{"put 1=kept"}));
}

}  // namespace
}  // namespace qorv::manager::detail
