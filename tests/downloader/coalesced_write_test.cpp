// A chunk transfer writes what it reads in runs of about 1 MiB, claimed,
// written and counted at once. These tests watch every write of a transfer
// from inside the file: before each one, what a progress save at that
// moment would keep (and a crash then resume from) must already be in the
// file; a write that is cut short in the middle of a run gives its claim
// back, and the next attempt takes the file from the confirmed bytes on.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "downloader/disk_space.h"
#include "downloader/downloader.h"
#include "downloader/preallocate.h"
#include "downloader/resume.h"
#include "downloader/retry_errors.h"
#include "downloader/segmented_test_util.h"
#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

using testutil::kKiB;
using testutil::kMiB;

std::string writtenBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A DownloadFile that calls a hook before every system write and can cut
// one of them short: the write numbered `short_at` (from 0) writes half of
// what it was given and the retry of the rest fails with ENOSPC.
class WatchedFile : public DownloadFile {
 public:
  struct Write {
    int64_t offset;
    int64_t size;
  };

  static std::shared_ptr<WatchedFile> Open(const std::string& path, std::function<void()> before_write,
                                           int short_at) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<WatchedFile>(new WatchedFile(fd, path, std::move(before_write), short_at));
  }

  std::vector<Write> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 protected:
  int64_t pwriteRaw(int fd, const char* data, size_t size, int64_t offset) override {
    int call = 0;
    {
      std::lock_guard lock(mu_);
      call = calls_++;
    }
    if (call == short_at_ + 1 && short_at_ >= 0) {
      errno = ENOSPC;
      return -1;
    }
    if (before_write_) before_write_();
    size_t n = size;
    if (call == short_at_) n = size / 2;
    const int64_t got = ::pwrite(fd, data, n, offset);
    if (got > 0) {
      std::lock_guard lock(mu_);
      writes_.push_back({offset, got});
    }
    return got;
  }

 private:
  WatchedFile(int fd, std::string path, std::function<void()> before_write, int short_at)
      : DownloadFile(fd, std::move(path)), before_write_(std::move(before_write)), short_at_(short_at) {}

  const std::function<void()> before_write_;
  const int short_at_;  // -1: none
  mutable std::mutex mu_;
  int calls_ = 0;               // guarded by mu_
  std::vector<Write> writes_;   // guarded by mu_
};

class CoalescedWriteTest : public ::testing::Test {
 protected:
  static constexpr int64_t kSize = 6 * kMiB + 123 * kKiB;

  CoalescedWriteTest() : data_(testutil::RandomBytes(kSize, 31)), server_(data_) {
    task_ = NewDownloadTask("coalesce", server_.URL(), dir_.File("out.bin"));
    task_->TotalSize = kSize;
    task_->ETag = "\"v1\"";
    task_->Config->ThreadCount = 1;
    task_->Config->SmartChunking = false;
    task_->Config->HedgedRequestEnabled = false;
    task_->Status = TaskStatus::kDownloading;
    chunk_ = std::make_shared<Chunk>(0, 0, kSize - 1);
    chunk_->Status = ChunkStatus::kDownloading;
    task_->Chunks = {chunk_};
    // A clock that stands still: runs are written when full, never for
    // their age, whatever the machine's load.
    d_->SetClock(std::make_shared<FakeClock>());
    EXPECT_TRUE(PreAllocate(task_->Path, kSize, FileClaim::kNew));
  }

  // What a crash right now would resume from: the stored progress (a
  // snapshot, as a progress save takes it) after resume preparation. Every
  // byte before its cursor must be in the file.
  void expectResumePointOnDisk(const char* when) {
    TaskPtr stored = d_->SnapshotTask(task_);
    PrepareForResume(stored);
    ASSERT_EQ(stored->Chunks.size(), 1u);
    const int64_t resume_at = stored->Chunks[0]->Current();
    ++checks_;
    if (resume_at == last_checked_) return;  // already compared
    last_checked_ = resume_at;
    const std::string on_disk = writtenBytes(task_->Path).substr(0, static_cast<size_t>(resume_at));
    EXPECT_TRUE(on_disk == data_.substr(0, static_cast<size_t>(resume_at)))
        << when << ": a resume from " << resume_at << " would keep bytes that are not in the file";
  }

  Status transfer(const FilePtr& file) {
    auto client = d_->newDownloadClient(task_->Config.get(), "");
    return d_->downloadChunk(Context::Background(), task_, file, chunk_, *client, nullptr, 0);
  }

  const std::string data_;
  testutil::RangeFileServer server_;
  testing::TempDir dir_;
  TaskPtr task_;
  ChunkPtr chunk_;
  DownloaderPtr d_ = NewDownloader(nullptr);
  int checks_ = 0;
  int64_t last_checked_ = -1;
};

TEST_F(CoalescedWriteTest, BeforeEveryWriteTheStoredProgressIsAlreadyInTheFile) {
  d_->OnProgress = [&](const TaskPtr&) { expectResumePointOnDisk("at a progress save"); };
  auto file = WatchedFile::Open(task_->Path, [&] { expectResumePointOnDisk("before a write"); }, -1);
  ASSERT_TRUE(file);
  ASSERT_TRUE(transfer(file));
  EXPECT_EQ(writtenBytes(task_->Path), data_);
  EXPECT_EQ(chunk_->DownloadedBytes(), kSize);
  EXPECT_EQ(task_->Downloaded.load(), kSize);

  // The bytes went out in runs of about 1 MiB that follow each other: full
  // runs but for the last (one read buffer, 32 KiB here, may not fit).
  const auto writes = file->Writes();
  ASSERT_GE(writes.size(), 6u);
  int64_t next = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].offset, next) << "write " << i;
    next = writes[i].offset + writes[i].size;
    EXPECT_LE(writes[i].size, 1 * kMiB) << "write " << i;
    if (i + 1 < writes.size()) {
      EXPECT_GT(writes[i].size, 1 * kMiB - 32 * kKiB) << "write " << i;
    }
  }
  EXPECT_EQ(next, kSize);
  EXPECT_GE(checks_, static_cast<int>(writes.size()));
}

struct ShortWriteCase {
  const char* name;
  int short_at;  // the system write that is cut short
};

class ShortWriteTest : public CoalescedWriteTest, public ::testing::WithParamInterface<ShortWriteCase> {};

// The write of a run is cut short (half of it lands, then the volume is
// full): none of the run is counted, its claim is given back, a crash at
// that point resumes from the last whole run, and the next attempt
// completes the file from there.
TEST_P(ShortWriteTest, ACutRunIsGivenBackAndTheNextAttemptResumesBeforeIt) {
  const int short_at = GetParam().short_at;
  auto file = WatchedFile::Open(task_->Path, nullptr, short_at);
  ASSERT_TRUE(file);
  Status st = transfer(file);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(ErrorCode::kWriteUnconfirmed)) << st.error().Message();
  EXPECT_TRUE(IsDiskSpaceError(st.error())) << st.error().Message();

  const auto writes = file->Writes();
  ASSERT_EQ(writes.size(), static_cast<size_t>(short_at) + 1);
  // Only the whole runs before the cut one count.
  const int64_t whole = writes.back().offset;
  EXPECT_EQ(chunk_->DownloadedBytes(), whole);
  EXPECT_EQ(chunk_->Current(), whole);
  EXPECT_EQ(task_->Downloaded.load(), whole);
  EXPECT_FALSE(chunk_->RequiresReset());
  expectResumePointOnDisk("after the cut write");

  auto healthy = DownloadFile::Open(task_->Path);
  ASSERT_TRUE(healthy);
  ASSERT_TRUE(transfer(*healthy));
  EXPECT_EQ(writtenBytes(task_->Path), data_);
  EXPECT_EQ(chunk_->DownloadedBytes(), kSize);
  const auto heads = server_.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].range_start, whole);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortWriteTest,
                         ::testing::Values(ShortWriteCase{"first_run", 0}, ShortWriteCase{"mid_run", 3},
                                           ShortWriteCase{"last_run", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorv::downloader
