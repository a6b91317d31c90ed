#include "downloader/resume.h"

#include <sys/stat.h>

#include <array>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorv::downloader {
namespace {

ChunkPtr chunk(int id, int64_t start, int64_t end, ChunkStatus status = ChunkStatus::kPending,
               int64_t confirmed = 0) {
  auto c = std::make_shared<Chunk>(id, start, end);
  c->Status = status;
  c->StoreDownloadedBytes(confirmed);
  return c;
}

TEST(PrepareForResumeTest, NormalisesStatusesCursorsAndConfirmedBytes) {
  constexpr int64_t kLen = 1'000'000;
  TaskPtr t = NewDownloadTask("t", "u", "/p");
  t->TotalSize = 6 * kLen;
  auto downloading = chunk(0, 0, kLen - 1, ChunkStatus::kDownloading, 300'000);
  auto short_completed = chunk(1, kLen, 2 * kLen - 1, ChunkStatus::kCompleted, 10);
  auto completed = chunk(2, 2 * kLen, 3 * kLen - 1, ChunkStatus::kCompleted, kLen);
  auto reset = chunk(3, 3 * kLen, 4 * kLen - 1, ChunkStatus::kDownloading, 500);
  reset->MarkResetRequired();
  auto negative = chunk(4, 4 * kLen, 5 * kLen - 1, ChunkStatus::kFailed, -7);
  auto too_many = chunk(5, 5 * kLen, 6 * kLen - 1, ChunkStatus::kDownloading, kLen + 5);
  t->Chunks = {downloading, short_completed, completed, reset, nullptr, negative, too_many};

  PrepareForResume(t);

  struct Want {
    ChunkPtr c;
    ChunkStatus status;
    int64_t current;
    int64_t confirmed;
    bool splittable;
  };
  for (const Want& w : {Want{downloading, ChunkStatus::kPending, 300'000, 300'000, true},
                        Want{short_completed, ChunkStatus::kPending, kLen + 10, 10, true},
                        Want{completed, ChunkStatus::kCompleted, 3 * kLen, kLen, false},
                        Want{reset, ChunkStatus::kPending, 3 * kLen, 0, true},
                        Want{negative, ChunkStatus::kPending, 4 * kLen, 0, true},
                        Want{too_many, ChunkStatus::kPending, 6 * kLen, kLen, true}}) {
    SCOPED_TRACE(w.c->ID);
    EXPECT_EQ(w.c->Status, w.status);
    EXPECT_EQ(w.c->Current(), w.current);
    EXPECT_EQ(w.c->DownloadedBytes(), w.confirmed);
    EXPECT_EQ(w.c->Splittable, w.splittable);
    EXPECT_FALSE(w.c->RequiresReset());
  }
  EXPECT_EQ(t->Downloaded.load(), 300'000 + 10 + kLen + kLen);
  EXPECT_DOUBLE_EQ(t->Progress, static_cast<double>(t->Downloaded.load()) / (6 * kLen) * 100);
}

TEST(PrepareForResumeTest, TaskWithoutChunksIsLeftAlone) {
  TaskPtr t = NewDownloadTask("t", "u", "/p");
  t->Downloaded = 5;
  t->Progress = 12;
  PrepareForResume(t);
  PrepareForResume(nullptr);
  EXPECT_EQ(t->Downloaded.load(), 5);
  EXPECT_EQ(t->Progress, 12);
}

TEST(RebuildTaskDownloadedTest, SumsConfirmedBytes) {
  TaskPtr t = NewDownloadTask("t", "u", "/p");
  t->TotalSize = 400;
  rebuildTaskDownloaded(t, {chunk(0, 0, 199, ChunkStatus::kPending, 50), nullptr,
                            chunk(1, 200, 399, ChunkStatus::kCompleted, 150)});
  EXPECT_EQ(t->Downloaded.load(), 200);
  EXPECT_DOUBLE_EQ(t->Progress, 50);
}

class ValidateResumeFileTest : public ::testing::Test {
 protected:
  TaskPtr task(int64_t file_size, int64_t total) {
    if (file_size >= 0) dir_.Write("f.bin", std::string(static_cast<size_t>(file_size), 'x'));
    TaskPtr t = NewDownloadTask("t", "u", dir_.File("f.bin"));
    t->TotalSize = total;
    t->Chunks = {chunk(0, 0, 99, ChunkStatus::kCompleted, 100), chunk(1, 100, 199, ChunkStatus::kPending, 40)};
    return t;
  }
  testing::TempDir dir_;
};

TEST_F(ValidateResumeFileTest, FileAndChunksThatFitPass) { EXPECT_TRUE(validateResumeFile(task(200, 200))); }

TEST_F(ValidateResumeFileTest, RefusesWhatNoLongerFits) {
  struct Case {
    const char* name;
    int64_t file_size;  // -1: no file
    int64_t total;
    std::function<void(DownloadTask&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown_size", 200, 0, nullptr, "断点续传任务总大小无效: 0"},
      {"missing_file", -1, 200, nullptr, "本地文件已被删除，无法继续下载，请右键重置任务"},
      {"one_byte_short", 199, 200, nullptr,
       "本地断点文件大小已变化: 当前 199 字节，预期 200 字节；为避免文件损坏，请右键重置任务"},
      {"one_byte_long", 201, 200, nullptr,
       "本地断点文件大小已变化: 当前 201 字节，预期 200 字节；为避免文件损坏，请右键重置任务"},
      {"null_chunk", 200, 200, [](DownloadTask& t) { t.Chunks.push_back(nullptr); },
       "断点分块记录损坏，请右键重置任务"},
      {"end_past_total", 200, 200, [](DownloadTask& t) { t.Chunks[1]->StoreEnd(200); },
       "断点分块 1 边界无效，请右键重置任务"},
      {"confirmed_past_length", 200, 200, [](DownloadTask& t) { t.Chunks[1]->StoreDownloadedBytes(101); },
       "断点分块 1 进度无效，请右键重置任务"},
      {"gap", 200, 200, [](DownloadTask& t) { t.Chunks[1] = chunk(1, 101, 199); },
       "断点分块覆盖损坏，请右键重置任务: 分块 1 起点不连续: got=101 want=100"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    if (tc.file_size >= 0) dir.Write("f.bin", std::string(static_cast<size_t>(tc.file_size), 'x'));
    TaskPtr t = NewDownloadTask("t", "u", dir.File("f.bin"));
    t->TotalSize = tc.total;
    t->Chunks = {chunk(0, 0, 99, ChunkStatus::kCompleted, 100), chunk(1, 100, 199, ChunkStatus::kPending, 40)};
    if (tc.edit) tc.edit(*t);
    auto st = validateResumeFile(t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.want);
  }
}

TEST_F(ValidateResumeFileTest, FolderAtThePathAndNullTaskAreRefused) {
  TaskPtr t = task(-1, 200);
  ASSERT_EQ(::mkdir(t->Path.c_str(), 0755), 0);
  EXPECT_EQ(validateResumeFile(t).error().Message(), "本地断点路径不是普通文件，请右键重置任务");
  EXPECT_EQ(validateResumeFile(nullptr).error().Message(), "断点续传任务为空");
}

TEST_F(ValidateResumeFileTest, CoverageFailureIsKeptAsTheCause) {
  TaskPtr t = task(200, 200);
  t->Chunks[1]->ID = 0;
  auto st = validateResumeFile(t);
  ASSERT_FALSE(st);
  ASSERT_EQ(st.error().Causes().size(), 1u);
  EXPECT_EQ(st.error().Causes()[0].Message(), "分块 ID 重复: 0");
}

struct CoverageCase {
  const char* name;
  std::vector<std::array<int64_t, 3>> chunks;  // id, start, end
  int64_t total;
  std::string want;  // empty: passes
};

class ChunkCoverageTest : public ::testing::TestWithParam<CoverageCase> {};

TEST_P(ChunkCoverageTest, Checks) {
  const CoverageCase& tc = GetParam();
  ChunkList list;
  for (const auto& [id, start, end] : tc.chunks) list.push_back(chunk(static_cast<int>(id), start, end));
  auto st = validateChunkCoverage(list, tc.total);
  if (tc.want.empty()) {
    EXPECT_TRUE(st) << st.error().Message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkCoverageTest,
    ::testing::Values(
        CoverageCase{"tiles", {{0, 0, 99}, {1, 100, 199}}, 200, ""},
        CoverageCase{"tiles_out_of_order", {{1, 100, 199}, {0, 0, 99}}, 200, ""},
        CoverageCase{"gap", {{0, 0, 99}, {1, 101, 199}}, 200, "分块 1 起点不连续: got=101 want=100"},
        CoverageCase{"overlap", {{0, 0, 100}, {1, 100, 199}}, 200, "分块 1 起点不连续: got=100 want=101"},
        CoverageCase{"short_end", {{0, 0, 99}, {1, 100, 198}}, 200, "分块覆盖终点不匹配: got=199 want=200"},
        CoverageCase{"end_past_total", {{0, 0, 99}, {1, 100, 200}}, 200, "分块 1 终点越界: start=100 end=200 total=200"},
        CoverageCase{"id_gap", {{0, 0, 9}, {1, 10, 19}, {3, 20, 29}}, 30, "分块 ID 超出连续范围: id=3 count=3"},
        CoverageCase{"negative_id", {{-1, 0, 9}}, 10, "分块 ID 超出连续范围: id=-1 count=1"},
        CoverageCase{"duplicate_id", {{0, 0, 9}, {1, 10, 19}, {1, 20, 29}}, 30, "分块 ID 重复: 1"},
        CoverageCase{"empty", {}, 10, "分块列表为空"},
        CoverageCase{"zero_total", {{0, 0, 9}}, 0, "任务总大小无效: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkCoverageNullTest, NullEntryIsRefused) {
  EXPECT_EQ(validateChunkCoverage({chunk(0, 0, 9), nullptr}, 10).error().Message(), "分块列表包含空记录");
}

}  // namespace
}  // namespace qorv::downloader
