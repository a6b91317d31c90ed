// Reads and writes of one file's share of a piece over the padding,
// selected and skipped routes.

#include "torrent/storage/detail/file_io.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace qorv::torrent::detail {
namespace {

using torrent::testing::SaveFolder;

std::string bytesOf(const BoundaryRange& r) { return std::string(r.data.begin(), r.data.end()); }

class FileIoTest : public ::testing::Test {
 protected:
  // The returned reference points into files_ and stays valid only while the vector does not
  // reallocate.
  StoreFile& Add(StoreFile f) {
    files_.push_back(std::move(f));
    return files_.back();
  }
  // Room for eight files keeps the references from Add valid, and the cache works on the same
  // vector. A test that adds more than eight would leave them dangling.
  void SetUp() override { files_.reserve(8); }

  SaveFolder folder_;
  std::vector<StoreFile> files_;
  // Declared after files_, so the cache is destroyed before the vector it points to.
  HandleCache cache_{&files_, 0};
};

TEST_F(FileIoTest, PaddingReadsZerosAndSwallowsWrites) {
  StoreFile& pad = Add(folder_.Record("pad", 8, /*selected=*/false));
  pad.padding = true;
  // Filled with 'x' so that the zeros found later must come from the read and not from the
  // buffer's first state.
  std::string buf(8, 'x');
  IoResult r = ReadTaskStorageFileAt(cache_, buf, 0, pad);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.n, 8);
  EXPECT_EQ(buf, std::string(8, '\0'));
  r = WriteTaskStorageFileAt(cache_, std::string_view("abcdefgh"), 0, pad);
  EXPECT_TRUE(r.ok());
  // The write reports all eight bytes as written although nothing reaches the disk, so a caller
  // that adds up counts needs no special case for padding.
  EXPECT_EQ(r.n, 8);
  EXPECT_FALSE(folder_.Exists("pad") || folder_.Exists("pad.part"));
}

TEST_F(FileIoTest, SelectedFileReadsZerosUntilWrittenAndStopsAtItsEnd) {
  StoreFile& f = Add(folder_.Record("a.bin", 10));
  std::string buf(10, 'x');
  IoResult r = ReadTaskStorageFileAt(cache_, buf, 0, f);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(buf, std::string(10, '\0'));
  // Reading a selected file that has no form yet must not create its .part.
  EXPECT_FALSE(folder_.Exists("a.bin.part"));

  // A .part shorter than the record (another writer cut it) ends the data.
  folder_.Write("a.bin.part", "0123456");
  // Three bytes from offset 4 end exactly at the seventh byte, which is a full read and no error.
  // Asking for five from the same offset gives the three that exist together with ErrEndOfFile.
  std::string exact(3, 'x');
  r = ReadTaskStorageFileAt(cache_, exact, 4, f);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(exact, "456");
  std::string past(5, 'x');
  r = ReadTaskStorageFileAt(cache_, past, 4, f);
  EXPECT_EQ(r.n, 3);
  EXPECT_EQ(r.err, ErrEndOfFile);
}

// A selected file is written only through its .part. With a final file in place the write is
// refused, and neither a byte count nor a change to the file results.
TEST_F(FileIoTest, SelectedWriteRefusesAFinalFile) {
  StoreFile& f = Add(folder_.Record("a.bin", 4));
  folder_.Write("a.bin", "ffff");
  IoResult r = WriteTaskStorageFileAt(cache_, std::string_view("wwww"), 0, f);
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.Message(), "写入前必须先把 final 文件降级为 .part: " + f.final_path);
  EXPECT_EQ(folder_.Read("a.bin"), "ffff");
}

TEST_F(FileIoTest, SkippedWritesKeepOnlyBoundaryBytes) {
  StoreFile& f = Add(folder_.Record("s.bin", 100, /*selected=*/false));
  // The range covers bytes 10 to 15 of the file, the only part of a skipped file that is kept, and
  // it is held in memory.
  f.boundaries.push_back(std::make_unique<BoundaryRange>(10, 6));
  struct Case {
    int64_t offset;
    std::string data;
    std::string want;  // the range's bytes afterwards
  };
  // The cases run on one range and build on each other. Eight bytes at 13 reach past the end and
  // change the last three, giving "aaabbb"; eight bytes at 5 stop before 13 and change the first
  // three, giving "cccbbb".
  const std::vector<Case> cases = {
      {0, std::string(20, 'a'), "aaaaaa"},        // covers the range
      {13, "bbbbbbbb", std::string("aaabbb")},    // overlaps its end
      {5, "cccccccc", std::string("cccbbb")},     // overlaps its start
      {50, "dddd", std::string("cccbbb")},        // outside every range
  };
  for (const Case& c : cases) {
    IoResult r = WriteTaskStorageFileAt(cache_, c.data, c.offset, f);
    EXPECT_TRUE(r.ok());
    // The count is the full length of the input, even when some or all of the bytes were dropped.
    // A smaller count would look like a short write.
    EXPECT_EQ(r.n, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(bytesOf(*f.boundaries[0]), c.want) << c.offset;
  }
  EXPECT_FALSE(folder_.Exists("s.bin") || folder_.Exists("s.bin.part"));
}

TEST_F(FileIoTest, SkippedReadsLayBoundaryBytesOverTheDisk) {
  StoreFile& f = Add(folder_.Record("s.bin", 100, /*selected=*/false));
  f.boundaries.push_back(std::make_unique<BoundaryRange>(2, 3));
  f.boundaries[0]->data = {'B', 'B', 'B'};
  std::string buf(8, 'x');
  IoResult r = ReadTaskStorageFileAt(cache_, buf, 0, f);
  EXPECT_TRUE(r.ok());
  // The length is given because the text starts with zero bytes, which would otherwise end the
  // string at once.
  EXPECT_EQ(buf, std::string("\0\0BBB\0\0\0", 8));

  // The disk holds fewer bytes than asked: disk, then zeros, boundary over
  // both.
  folder_.Write("s.bin.part", "dddd");
  r = ReadTaskStorageFileAt(cache_, buf, 0, f);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.n, 8);
  // The disk gives bytes 0 to 3, but the range over 2 to 4 hides the last two of them. That leaves
  // "dd", then "BBB", then zeros up to the eight bytes asked for, with no end-of-file error.
  EXPECT_EQ(buf, std::string("ddBBB\0\0\0", 8));
}

}  // namespace
}  // namespace qorv::torrent::detail
