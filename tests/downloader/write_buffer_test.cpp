/*
 * Checks when WriteBuffer holds bytes back, when they reach the file, and what remains after a
 * failed write. Tests write through the buffer and read the target back by path, so pending bytes
 * show up as the zeros of the pre-allocated file. Failures come from a closed file or from a
 * FlakyFile with limited room on the same path. The full-disk test adds the chunk's bookkeeping:
 * claim a range, write, flush, and only then count it, or roll the claim back.
 */
#include "downloader/write_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "downloader/disk_space.h"
#include "downloader/preallocate.h"
#include "downloader/resume.h"
#include "flaky_file.h"
#include "support/temp_dir.h"
#include "downloader/test_sizes.h"

namespace qorv::downloader {
namespace {

using testutil::kKiB;

class WriteBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("target.bin");
    // The full 1 MiB exists before any test writes, so reading an offset whose bytes are still
    // pending gives '\0' rather than running past the end of the file.
    ASSERT_TRUE(PreAllocate(path_, 1024 * kKiB, FileClaim::kOwn));
    auto f = DownloadFile::Open(path_);
    ASSERT_TRUE(f) << f.error().Message();
    file_ = *f;
  }
  // Reads through the directory, not the buffer, so it shows only what has really been written
  // out.
  std::string content(int64_t off, int64_t n) { return dir_.Read("target.bin").substr(off, n); }

  qorv::testing::TempDir dir_;
  std::string path_;
  FilePtr file_;
};

// With a capacity of 64 KiB the limit is 32 KiB: a write of exactly that size is in the file at
// once, while one of 32767 bytes waits for Flush.
TEST_F(WriteBufferTest, WritesOfHalfTheCapacityBypassTheCopy) {
  WriteBuffer buf(file_, 64 * kKiB);
  const std::string half(32 * kKiB, 'a');
  EXPECT_EQ(buf.WriteAt(half, 0).n, 32 * kKiB);
  EXPECT_EQ(content(0, 32 * kKiB), half);

  const std::string small(32 * kKiB - 1, 'b');
  EXPECT_EQ(buf.WriteAt(small, 100 * kKiB).n, 32 * kKiB - 1);
  EXPECT_EQ(content(100 * kKiB, 1), std::string(1, '\0'));  // still pending
  ASSERT_TRUE(buf.Flush());
  EXPECT_EQ(content(100 * kKiB, small.size()), small);
}

// "first" covers offsets 10 to 14, so only a write at 15 would be adjacent. The one at 500 pushes
// it out and then waits itself until Close.
TEST_F(WriteBufferTest, NonAdjacentWriteFlushesThePendingBytesFirst) {
  WriteBuffer buf(file_, 64 * kKiB);
  ASSERT_TRUE(buf.WriteAt("first", 10).ok());
  ASSERT_TRUE(buf.WriteAt("second", 500).ok());
  EXPECT_EQ(content(10, 5), "first");
  EXPECT_EQ(content(500, 6), std::string(6, '\0'));
  ASSERT_TRUE(buf.Close());
  EXPECT_EQ(content(500, 6), "second");
}

// Pieces of 10 KiB are below the 32 KiB bypass, so they are gathered: six make 60 KiB and the
// seventh no longer fits in 64. Each call must still report its full length, and the 200 KiB must
// come out in order.
TEST_F(WriteBufferTest, AdjacentSmallWritesSpillOverAFullBuffer) {
  WriteBuffer buf(file_, 64 * kKiB);
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    std::string piece(10 * kKiB, static_cast<char>('a' + i));
    ASSERT_EQ(buf.WriteAt(piece, static_cast<int64_t>(expected.size())).n, 10 * kKiB);
    expected += piece;
  }
  ASSERT_TRUE(buf.Flush());
  EXPECT_EQ(content(0, expected.size()), expected);
}

// WriteNow is WriteAt and Flush in one: what was pending reaches the file
// first, then the new bytes, both before it returns.
TEST_F(WriteBufferTest, WriteNowPutsPendingBytesAndItsOwnInTheFile) {
  WriteBuffer buf(file_, 64 * kKiB);
  ASSERT_TRUE(buf.WriteAt("pending", 100).ok());
  // At 20 KiB this is under half the capacity, so a plain WriteAt could have left it pending.
  const std::string piece(20 * kKiB, 'n');
  WriteResult w = buf.WriteNow(piece, 107);
  ASSERT_TRUE(w.ok()) << w.err.Message();
  EXPECT_EQ(w.n, static_cast<int64_t>(piece.size()));
  EXPECT_EQ(content(100, 7), "pending");
  EXPECT_EQ(content(107, piece.size()), piece);
  ASSERT_TRUE(buf.WriteNow("elsewhere", 900 * kKiB).ok());
  EXPECT_EQ(content(900 * kKiB, 9), "elsewhere");
  ASSERT_TRUE(buf.Close());
  EXPECT_TRUE(buf.WriteNow("late", 0).err.Is(ErrWriteCacheClosed));
}

// After Close, writes and flushes fail with ErrWriteCacheClosed and take no bytes, while Close and
// Discard can still be called and leave the written data alone.
TEST_F(WriteBufferTest, ClosedBufferRefusesWorkAndClosesAgainQuietly) {
  WriteBuffer buf(file_, 64 * kKiB);
  ASSERT_TRUE(buf.WriteAt("x", 0).ok());
  ASSERT_TRUE(buf.Close());
  EXPECT_TRUE(buf.Close());
  EXPECT_TRUE(buf.WriteAt("y", 1).err.Is(ErrWriteCacheClosed));
  EXPECT_EQ(buf.WriteAt("y", 1).n, 0);
  EXPECT_TRUE(buf.Flush().error().Is(ErrWriteCacheClosed));
  buf.Discard();
  EXPECT_EQ(content(0, 1), "x");
}

// A buffer whose run closed the file must not write into whatever file got
// the same descriptor number next.
TEST_F(WriteBufferTest, BufferOutlivingItsFileNeverWritesIntoAnother) {
  WriteBuffer buf(file_, 64 * kKiB);
  ASSERT_TRUE(buf.WriteAt("stale", 0).ok());
  ASSERT_TRUE(file_->Close());
  dir_.Write("other.bin", std::string(16, 'o'));
  // open returns the lowest free descriptor number, so this file is likely to get the one file_
  // just gave up.
  const int other = ::open(dir_.File("other.bin").c_str(), O_RDWR);
  ASSERT_GE(other, 0);

  auto st = buf.Flush();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFileClosed));
  EXPECT_EQ(st.error().Message(), "写入文件失败: write " + path_ + ": file already closed");
  EXPECT_EQ(dir_.Read("other.bin"), std::string(16, 'o'));
  ::close(other);
  // Close writes out pending bytes first, which cannot work on a closed file; dropping them lets
  // it succeed.
  buf.Discard();
  EXPECT_TRUE(buf.Close());
}

// The write path on a disk that fills up: the piece that cannot be written
// is rolled back, every byte counted before stays counted and on disk, and
// the failure is a disk-space error that still carries ENOSPC.
TEST_F(WriteBufferTest, FullDiskLosesNoConfirmedData) {
  constexpr int64_t kPiece = 64 * kKiB;
  // Room for 300 KiB takes four pieces of 64 KiB (256 KiB) but not the fifth, which would need
  // 320. Hence the 4 * kPiece expected below.
  auto flaky = fakes::FlakyFile::Open(path_, 300 * kKiB);
  ASSERT_TRUE(flaky);
  WriteBuffer buf(flaky, 256 * kKiB);
  auto chunk = std::make_shared<Chunk>(0, 0, 1024 * kKiB - 1);
  chunk->Status = ChunkStatus::kDownloading;

  Error failure;
  int64_t cursor = chunk->Current();
  for (int i = 0; i < 16 && !failure; ++i) {
    const std::string piece(kPiece, static_cast<char>('A' + i));
    // The claim moves the chunk's position ahead before the bytes are written, so a failed write
    // has to give the range back.
    ClaimResult claim = chunk->TryClaim(cursor, kPiece);
    ASSERT_TRUE(claim.claimed());
    WriteResult w = buf.WriteAt(piece, cursor);
    // A 64 KiB piece is below half of the 256 KiB capacity and would only be buffered. Flushing
    // each one means that a piece counted below is already in the file.
    Status flushed = w.ok() ? buf.Flush() : Status(Fail(w.err));
    if (!flushed) {
      failure = NormalizeDiskSpaceError(path_, flushed.error());
      EXPECT_TRUE(chunk->RollbackClaim(cursor, cursor + claim.bytes));
      break;
    }
    chunk->AddDownloadedBytes(claim.bytes);
    cursor += claim.bytes;
  }

  ASSERT_TRUE(failure.valid());
  EXPECT_TRUE(IsDiskSpaceError(failure));
  EXPECT_TRUE(failure.Is(ErrInsufficientDiskSpace));
  EXPECT_NE(failure.As<DiskSpaceError>(), nullptr);
  EXPECT_TRUE(failure.HasSystemCode(std::error_code(ENOSPC, std::system_category())));
  EXPECT_EQ(chunk->DownloadedBytes(), 4 * kPiece);
  EXPECT_EQ(chunk->Current(), 4 * kPiece);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(content(i * kPiece, kPiece), std::string(kPiece, 'A' + i));

  // The pending piece is dropped, never counted, and the buffer closes.
  buf.Discard();
  EXPECT_TRUE(buf.Close());

  // After a restart the chunk continues right after its confirmed bytes.
  TaskPtr task = NewDownloadTask("t", "u", path_);
  task->TotalSize = 1024 * kKiB;
  task->Chunks = {chunk};
  ASSERT_TRUE(validateResumeFile(task));
  // The task's Downloaded was never set here; preparing the resume derives it from the chunk's
  // confirmed bytes.
  PrepareForResume(task);
  EXPECT_EQ(chunk->Current(), 4 * kPiece);
  EXPECT_EQ(task->Downloaded.load(), 4 * kPiece);
}

// 40 KiB is over half the capacity, so the write skips the buffer and the error comes from WriteAt
// itself, with n = 0, not from a later Flush.
TEST_F(WriteBufferTest, DirectWriteFailureIsWrappedAndNormalised) {
  auto flaky = fakes::FlakyFile::Open(path_, 0);
  WriteBuffer buf(flaky, 64 * kKiB);
  WriteResult w = buf.WriteAt(std::string(40 * kKiB, 'z'), 0);
  EXPECT_EQ(w.n, 0);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.err.Message().starts_with("直接写入文件失败: 磁盘空间不足: "));
  EXPECT_NE(w.err.As<DiskSpaceError>(), nullptr);
}

// Only 10 of the 1000 bytes find room, so both Flush and Close fail. Once there is room, a second
// Close must still deliver the whole run from offset 0, with nothing lost or shifted by the
// partial write.
TEST_F(WriteBufferTest, PartialFlushKeepsEveryPendingByte) {
  auto flaky = fakes::FlakyFile::Open(path_, 10);
  WriteBuffer buf(flaky, 64 * kKiB);
  const std::string data(1000, 'q');
  ASSERT_TRUE(buf.WriteAt(data, 0).ok());
  EXPECT_FALSE(buf.Flush());
  EXPECT_FALSE(buf.Close());  // stays open with its bytes
  flaky->SetRoom(1 << 20);
  EXPECT_TRUE(buf.Close());
  EXPECT_EQ(content(0, 1000), data);
}

}  // namespace
}  // namespace qorv::downloader
