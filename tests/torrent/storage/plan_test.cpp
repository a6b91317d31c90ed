// Storage planning: boundary ranges of skipped files, the materialisation
// count, the 128 MiB limit and file-list mismatches.

#include "torrent/storage/storage_plan.h"

#include <gtest/gtest.h>

#include "task_fixture.h"
#include "torrent/core/error.h"
#include "torrent/core/task.h"

namespace qorv::torrent {
namespace {

// Plans are computed from file lists alone and compared with hand-worked numbers, without
// downloading anything. A plan gives each file its piece range, the parts of a skipped file that
// must be kept because a selected file shares the piece, and the number of bytes that selected
// files will take on disk. The small tests build a metainfo layout with sequential and a matching
// task list with filesFor, then spoil one side to reach the refusals. The last test feeds real
// generated metainfo through PlanTaskStorageBytes, pad files included.
constexpr int64_t kKiB = 1024;

// Mirrors the layout entry by entry, so the result passes the mapping check until a test changes
// it. prio needs at least one entry per file, as it is indexed without a bounds check.
std::vector<File> filesFor(const std::vector<MetainfoFileLayout>& layout, const std::vector<std::string>& prio) {
  std::vector<File> out;
  for (size_t i = 0; i < layout.size(); ++i) {
    File f;
    f.Index = static_cast<int>(i);
    f.Size = layout[i].length;
    f.Padding = layout[i].padding;
    f.Priority = prio[i];
    f.RelativePath = "f" + std::to_string(i);
    out.push_back(f);
  }
  return out;
}

// Packs the files end to end with no padding: lengths of 10 KiB and 20 KiB get offsets 0 and 10
// KiB.
std::vector<MetainfoFileLayout> sequential(const std::vector<int64_t>& lengths) {
  std::vector<MetainfoFileLayout> out;
  int64_t off = 0;
  for (int64_t len : lengths) {
    out.push_back({off, len, false});
    off += len;
  }
  return out;
}

TEST(PlanTest, SkippedFilesKeepTheirShareOfSharedPieces) {
  struct Case {
    std::vector<std::string> prio;
    // Ranges are relative to the start of their own file. With b skipped, piece 0 ends at 16 KiB
    // and b starts at 10 KiB, so its first 6 KiB are kept; piece 1 holds nothing but b and needs
    // none. With a skipped, all its 10 KiB lie in piece 0 beside b.
    std::vector<std::vector<BoundaryRangePlan>> ranges;
    // Counts the selected files' own lengths. The 6 KiB kept for a skipped neighbour are not
    // added, so the first case gives 10 KiB and not 16.
    int64_t materialization;
  };
  // Piece length 16 KiB; a 10 KiB first file and a 20 KiB second one: piece
  // ranges [0, 1) and [0, 2).
  const std::vector<Case> cases = {
      {{"normal", "skip"}, {{}, {{0, 6 * kKiB}}}, 10 * kKiB},
      {{"skip", "high"}, {{{0, 10 * kKiB}}, {}}, 20 * kKiB},
      {{"skip", "skip"}, {{}, {}}, 0},
      {{"normal", "normal"}, {{}, {}}, 30 * kKiB},
  };
  const auto layout = sequential({10 * kKiB, 20 * kKiB});
  for (const Case& c : cases) {
    auto plan = PlanStorageLayout(layout, filesFor(layout, c.prio), 16 * kKiB, 2);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->files[0].begin_piece, 0);
    EXPECT_EQ(plan->files[0].end_piece, 1);
    // The second file starts in piece 0 and ends at 30 KiB, inside piece 1. End indexes are
    // exclusive, hence 2.
    EXPECT_EQ(plan->files[1].end_piece, 2);
    EXPECT_EQ(plan->materialization_bytes, c.materialization) << c.prio[0] << "," << c.prio[1];
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(plan->files[i].boundary_ranges, c.ranges[i]) << c.prio[0] << i;
  }
}

TEST(PlanTest, BoundaryBytesAreCappedAt128MiBInAll) {
  // One huge piece holding a 1-byte selected file and a skipped one: the
  // skipped file's whole share is kept.
  const int64_t piece = 512LL << 20;
  // The limit is inclusive: exactly 134217728 bytes pass and one more is refused.
  for (auto [skipped, ok] : {std::pair<int64_t, bool>{kMaxSkipBoundaryBytes, true}, {kMaxSkipBoundaryBytes + 1, false}}) {
    std::vector<FilePlan> files = {{0, 1, 0, 1, true, false, {}}, {1, skipped, 0, 1, false, false, {}}};
    auto ranges = PlanSkipBoundaryRanges(files, piece, 1);
    if (ok) {
      ASSERT_TRUE(ranges) << ranges.error().Message();
      EXPECT_EQ((*ranges)[1], (std::vector<BoundaryRangePlan>{{0, kMaxSkipBoundaryBytes}}));
    } else {
      ASSERT_FALSE(ranges);
      EXPECT_TRUE(HasErrorCode(ranges.error(), kErrMetadataLimit));
      EXPECT_EQ(CodedErrorOf(ranges.error())->Message(), "skip 共享 Piece 边界超过内存上限 134217728");
    }
  }
}

TEST(PlanTest, FileListMustMatchTheMetainfo) {
  const auto layout = sequential({10 * kKiB, 20 * kKiB});
  struct Case {
    const char* name;
    // Each change spoils one property of an otherwise matching list. Swapping the indexes makes
    // both entries wrong, and the error names file 0, the first of them.
    std::function<void(std::vector<File>&)> change;
    std::string_view code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a file fewer", [](auto& f) { f.pop_back(); }, kErrInvalidMetainfo, "metainfo 文件数 2 与任务文件数 1 不一致"},
      {"another order", [](auto& f) { std::swap(f[0].Index, f[1].Index); }, kErrInvalidMetainfo,
       "metainfo 文件 0 与任务选择映射不一致"},
      {"another size", [](auto& f) { f[1].Size = 1; }, kErrInvalidMetainfo, "metainfo 文件 1 与任务选择映射不一致"},
      {"padding flag", [](auto& f) { f[1].Padding = true; }, kErrInvalidMetainfo, "metainfo 文件 1 与任务选择映射不一致"},
  };
  for (const Case& c : cases) {
    auto files = filesFor(layout, {"normal", "normal"});
    c.change(files);
    auto plan = PlanStorageLayout(layout, files, 16 * kKiB, 2);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_TRUE(HasErrorCode(plan.error(), c.code)) << c.name;
    EXPECT_EQ(CodedErrorOf(plan.error())->Message(), c.text) << c.name;
  }
  auto padded = layout;
  // The padding flag is set in the layout before the task list is built from it, so both sides
  // agree and the mapping check passes. What remains wrong is the "normal" priority of a pad file,
  // which is reported as an invalid task instead of invalid metainfo.
  padded[1].padding = true;
  auto files = filesFor(padded, {"normal", "normal"});
  auto plan = PlanStorageLayout(padded, files, 16 * kKiB, 2);
  ASSERT_FALSE(plan);
  const CodedError* e = CodedErrorOf(plan.error());
  EXPECT_EQ(e->code, kErrInvalidTask);
  EXPECT_EQ(e->operation, "plan_bt_storage");
  EXPECT_EQ(e->path, "f1");
  EXPECT_EQ(e->Message(), "padding 文件必须保持 skip: 1");
}

TEST(PlanTest, PlansGeneratedTorrentsWithTheirPadFiles) {
  for (auto flavor : {testing::Flavor::kV1, testing::Flavor::kV2, testing::Flavor::kHybrid}) {
    testing::TorrentRecipe r;
    r.flavor = flavor;
    r.files = {{"a.bin", 40000}, {"b.bin", 30000}, {"c.bin", 25000}};
    testing::TaskRig rig(r, {"normal", "skip", "normal"});
    auto plan = PlanTaskStorageBytes(rig.torrent().metainfo, rig.task().Files);
    ASSERT_TRUE(plan) << plan.error().Message();
    // The two selected files, 40000 + 25000 bytes. The skipped b and the pad files add nothing, so
    // the number is the same for all three flavors.
    EXPECT_EQ(plan->materialization_bytes, 65000);
    EXPECT_EQ(plan->piece_count, rig.info().num_pieces());
    // Pad files keep their entries in the plan, so plan and task lists can be compared index by
    // index.
    EXPECT_EQ(plan->files.size(), rig.task().Files.size());
    for (size_t i = 0; i < plan->files.size(); ++i) {
      EXPECT_EQ(plan->files[i].padding, rig.task().Files[i].Padding);
      if (plan->files[i].padding) {
        EXPECT_FALSE(plan->files[i].selected);
      }
    }
    EXPECT_EQ(plan->RemainingMaterializationBytes(5000), 60000);
    // A negative amount counts as 0 and does not raise the remainder above the total; an amount
    // beyond the total gives 0, not a negative number.
    EXPECT_EQ(plan->RemainingMaterializationBytes(-5), 65000);
    EXPECT_EQ(plan->RemainingMaterializationBytes(70000), 0);
  }
  // Bytes that cannot be parsed come back as an invalid-metainfo error, even with an empty file
  // list.
  auto bad = PlanTaskStorageBytes("not bencode", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasErrorCode(bad.error(), kErrInvalidMetainfo));
}

}  // namespace
}  // namespace qorv::torrent
