// The checkpoint file's bytes and where it may live.

#include "torrent/storage/detail/resume_state.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "support/temp_dir.h"

namespace qorv::torrent::detail {
namespace {

namespace fs = std::filesystem;

TEST(ResumeStateTest, WritesCompactJsonInTheFormatsKeyOrder) {
  ResumeState s;
  s.version = kResumeVersion;
  s.task_id = "t1";
  s.info_hash_v1 = "ab";
  s.piece_count = 10;
  // Pieces fill each byte from the lowest bit: 0 and 3 give 0x09, and piece 9 is bit 1 of the
  // second byte, 0x02. Those two bytes are CQI= in base64.
  s.completed = EncodeCompletionBitmap({1, 0, 0, 1, 0, 0, 0, 0, 0, 1});
  s.files = {{"c/a.bin", "final", 5, 1700000000123456789}, {"c/pad", "virtual", 0, 0}};
  // The whole text is compared, so key order and spacing are part of the format. The unset v2
  // hash, boundaries and pending flag are left out, not written as empty values.
  EXPECT_EQ(EncodeResumeState(s),
            R"({"version":4,"task_id":"t1","info_hash_v1":"ab","piece_count":10,"completed":"CQI=","files":[)"
            R"({"relative_path":"c/a.bin","kind":"final","size":5,"modified_unix_nano":1700000000123456789},)"
            R"({"relative_path":"c/pad","kind":"virtual","size":0,"modified_unix_nano":0}]})");
  s.info_hash_v1.clear();
  s.info_hash_v2 = "cd";
  s.boundaries = {{1, 6, "xyz"}};
  s.pending_verification = true;
  const std::string text = EncodeResumeState(s);
  EXPECT_NE(text.find(R"("task_id":"t1","info_hash_v2":"cd","piece_count")"), std::string::npos);
  EXPECT_NE(text.find(R"("boundaries":[{"file_index":1,"file_offset":6,"data":"eHl6"}],"pending_verification":true})"),
            std::string::npos);
  auto back = DecodeResumeState(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Boundary data is base64 only in the text; the struct holds the raw bytes on both sides.
  EXPECT_EQ(back->boundaries[0].data, "xyz");
  EXPECT_EQ(back->files, s.files);
  EXPECT_TRUE(back->pending_verification);
  // The count has to be passed in, because two bytes hold 16 bits and only the first 10 are
  // pieces.
  EXPECT_EQ(DecodeCompletionBitmap(back->completed, 10), (std::vector<uint8_t>{1, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
}

TEST(ResumeStateTest, ReadsToleratesUnknownAndAbsentKeysButNotBadValues) {
  // Absent keys keep their defaults, even inside a file entry, and the unknown key is skipped.
  auto loose = DecodeResumeState(R"({"version":3,"extra":[1,2],"files":[{"kind":"part"}]})");
  ASSERT_TRUE(loose) << loose.error().Message();
  EXPECT_EQ(loose->version, 3);
  EXPECT_EQ(loose->task_id, "");
  EXPECT_EQ(loose->files.size(), 1u);
  EXPECT_EQ(loose->files[0].size, 0);
  // A key that is present must be well formed: a wrong type, missing or misplaced base64 padding,
  // or a top level that is not an object fails the whole decode.
  for (const char* bad : {R"({"version":"4"})", R"({"completed":"CQI"})", R"({"completed":"C=QI"})",
                          R"({"files":{}})", R"([1])", R"({"boundaries":[{"data":"!!!!"}]})", "not json"}) {
    EXPECT_FALSE(DecodeResumeState(bad)) << bad;
  }
}

TEST(ResumeStateTest, LivesOnlyInsideTheMetainfoFolder) {
  qorv::testing::TempDir dir;
  const std::string meta = dir.File("bt/metainfo");
  fs::create_directories(meta);
  LogCapture log;
  // Refused are a path beside the folder, the folder itself, a path that leaves it through "..",
  // and a relative path.
  for (const std::string& path : std::vector<std::string>{dir.File("elsewhere.resume"), meta, meta + "/../x.resume", std::string("rel.resume")}) {
    EXPECT_TRUE(ResumeLocation::Inside(meta, path, "t1").Empty()) << path;
  }
  EXPECT_TRUE(log.Contains("[BT Resume] 忽略元数据目录之外的缓存路径: task=t1"));
  // With no metainfo folder, nothing can be inside it.
  EXPECT_TRUE(ResumeLocation::Inside("", meta + "/a.resume", "t1").Empty());

  // The path is normalised as text before the check: sub is never created, yet the location
  // resolves.
  ResumeLocation loc = ResumeLocation::Inside(meta, meta + "/sub/../t1.torrent.resume", "t1");
  ASSERT_FALSE(loc.Empty());
  EXPECT_EQ(loc.Path(), meta + "/t1.torrent.resume");
  // A missing file is a successful read with no value, which keeps a first open apart from a read
  // error.
  auto none = loc.Read();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(loc.Write("{}"));
  // The checkpoint is readable and writable by its owner only.
  EXPECT_EQ((fs::status(loc.Path()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(loc.Read()->value(), "{}");
  ASSERT_TRUE(loc.Remove());
  ASSERT_TRUE(loc.Remove());  // missing counts as removed
}

TEST(ResumeStateTest, RefusesFilesAboveSixteenMiB) {
  qorv::testing::TempDir dir;
  ResumeLocation loc = ResumeLocation::Inside(dir.path(), dir.File("t.resume"), "t1");
  // The bound is inclusive: 16777216 bytes are read and one more is refused. Spaces are enough,
  // since Read does not parse.
  for (auto [size, ok] : {std::pair<size_t, bool>{kMaxResumeFileBytes, true}, {kMaxResumeFileBytes + 1, false}}) {
    std::ofstream(loc.Path(), std::ios::binary | std::ios::trunc) << std::string(size, ' ');
    auto read = loc.Read();
    if (ok) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->value().size(), size);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), "resume 缓存超过 16777216 字节");
    }
  }
}

}  // namespace
}  // namespace qorv::torrent::detail
