// The file-selection update: refused lists change nothing, and a change
// keeps every complete piece complete and byte-identical.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "base/context.h"
#include "task_fixture.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

using testing::TaskRig;
namespace fs = std::filesystem;

// a | b | c with pieces shared across each boundary (v1, 16 KiB pieces):
// piece 2 holds the end of a and the start of b, piece 3 the end of b and
// the start of c.
testing::TorrentRecipe shared() {
  testing::TorrentRecipe r;
  r.flavor = testing::Flavor::kV1;
  r.files = {{"a.bin", 40000}, {"b.bin", 20000}, {"c.bin", 45000}};
  return r;
}

using Opened = testing::OpenedTask;

TEST(PriorityUpdateTest, RefusedListsChangeNothing) {
  Opened o(shared());
  o.rig.DownloadAll(*o.store);
  ASSERT_TRUE(fs::exists(o.rig.ResumePath()));
  struct Case {
    std::vector<std::string> prio;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"normal", "skip"}, "storage 文件优先级数 2 与文件数 3 不一致"},
      {{"normal", "low", "skip"}, "storage 收到未知文件优先级 \"low\""},
      {{"normal", "normal", ""}, "storage 收到未知文件优先级 \"\""},
  };
  const auto before = o.Files();
  for (const Case& c : cases) {
    auto st = o.storage->UpdatePriorities(c.prio);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
  }
  EXPECT_TRUE(o.storage->UpdatePriorities({"normal", "high", "normal"}));  // no selection changes
  EXPECT_TRUE(fs::exists(o.rig.ResumePath()));
  EXPECT_EQ(o.Files(), before);
  EXPECT_FALSE(o.storage->StorageFailures()->TryReceive());
}

TEST(PriorityUpdateTest, PaddingFilesStaySkipped) {
  testing::TorrentRecipe r = shared();
  r.flavor = testing::Flavor::kHybrid;
  Opened o(r);
  std::vector<std::string> prio;
  int pad = -1;
  for (const auto& f : o.rig.task().Files) {
    if (f.Padding && pad < 0) pad = f.Index;
    prio.push_back(f.Padding ? "normal" : "skip");
  }
  ASSERT_GE(pad, 0);
  EXPECT_EQ(o.storage->UpdatePriorities(prio).error().Message(), "padding 文件必须保持 skip: " + std::to_string(pad));
}

TEST(PriorityUpdateTest, SkipAndUnskipMidDownloadKeepCompletePiecesIntact) {
  Opened o(shared());
  // Half the pieces, the shared ones among them.
  o.rig.Download(*o.store, {0, 2, 3, 5});
  const auto have = o.store->CompletedPieces();
  const std::vector<std::string> steps[] = {
      {"normal", "skip", "normal"}, {"normal", "skip", "skip"}, {"skip", "skip", "normal"},
      {"normal", "normal", "normal"}, {"skip", "normal", "skip"}, {"normal", "normal", "normal"}};
  for (const auto& prio : steps) {
    const std::string when = prio[0] + "/" + prio[1] + "/" + prio[2];
    ASSERT_TRUE(o.storage->UpdatePriorities(prio)) << when;
    EXPECT_EQ(o.store->CompletedPieces(), have) << when;
    o.ExpectCompletePiecesIntact(when);
    EXPECT_FALSE(fs::exists(o.rig.ResumePath()));
  }
  o.rig.DownloadAll(*o.store);
  o.ExpectCompletePiecesIntact("done");
  EXPECT_EQ(o.Files(), (std::vector<std::string>{"content/a.bin", "content/b.bin", "content/c.bin"}));
  ASSERT_TRUE(o.storage->Close());
  EXPECT_TRUE(fs::exists(o.rig.ResumePath()));
  EXPECT_FALSE(o.storage->StorageFailures()->TryReceive());
}

TEST(PriorityUpdateTest, SkippingANeighbourKeepsTheSharedPieceAndThePromotedFile) {
  Opened o(shared());
  o.rig.Download(*o.store, o.rig.PiecesOf(0));  // a complete and promoted; b and c partly
  ASSERT_TRUE(fs::exists(o.rig.FinalPath(0)));
  ASSERT_TRUE(o.storage->UpdatePriorities({"normal", "skip", "normal"}));
  EXPECT_TRUE(o.store->ReportCompletion(2).complete);
  EXPECT_TRUE(fs::exists(o.rig.FinalPath(0)));
  EXPECT_FALSE(fs::exists(o.rig.FinalPath(0) + ".part"));
  o.ExpectCompletePiecesIntact("b skipped");
  // b's own data stays on disk under the name it had.
  EXPECT_TRUE(fs::exists(o.rig.FinalPath(1) + ".part"));
}

// What a data file holds on disk, under either name, with its times: a
// file that is never written keeps all of it.
struct DiskPrint {
  std::string name;
  std::string bytes;
  fs::file_time_type modified;
  bool operator==(const DiskPrint&) const = default;
};

std::optional<DiskPrint> PrintOf(const std::string& final_path) {
  for (const std::string& path : {final_path, final_path + ".part"}) {
    if (!fs::exists(path)) continue;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return DiskPrint{path, std::move(bytes), fs::last_write_time(path)};
  }
  return std::nullopt;
}

TEST(PriorityUpdateTest, UntickedFileIsNeverWrittenAcrossSharedPieces) {
  Opened o(shared());
  o.rig.Download(*o.store, {0, 2});  // piece 2 straddles a|b: b.part holds b's start
  const auto b_before = PrintOf(o.rig.FinalPath(1));
  ASSERT_TRUE(b_before);
  ASSERT_TRUE(o.storage->UpdatePriorities({"normal", "skip", "normal"}));
  EXPECT_EQ(PrintOf(o.rig.FinalPath(1)), b_before) << "b unticked";
  // The rest comes, pieces 2 and 3 (b|c) included: b's share stays in memory.
  o.rig.DownloadAll(*o.store);
  o.ExpectCompletePiecesIntact("a and c done");
  EXPECT_TRUE(fs::exists(o.rig.FinalPath(0)));
  EXPECT_TRUE(fs::exists(o.rig.FinalPath(2)));
  EXPECT_EQ(PrintOf(o.rig.FinalPath(1)), b_before) << "after the download";
  ASSERT_TRUE(o.storage->Close());
  EXPECT_EQ(PrintOf(o.rig.FinalPath(1)), b_before) << "after close";
}

TEST(PriorityUpdateTest, SharedPieceLeftWithoutASelectedFileKeepsTheSkippedBytesInMemory) {
  // b never selected: its shares of pieces 2 and 3 were only ever held in
  // memory, and no data file of b exists.
  Opened o(shared(), {"normal", "skip", "normal"});
  o.rig.DownloadAll(*o.store);
  ASSERT_FALSE(PrintOf(o.rig.FinalPath(1)));
  const auto have = o.store->CompletedPieces();
  // Unticking c, then a, leaves pieces 3 and then 2 with no selected file:
  // the just-unticked files and b stay as they are on disk.
  const std::vector<std::string> steps[] = {{"normal", "skip", "skip"}, {"skip", "skip", "skip"}};
  for (const auto& prio : steps) {
    const std::string when = prio[0] + "/" + prio[1] + "/" + prio[2];
    const auto a = PrintOf(o.rig.FinalPath(0));
    const auto c = PrintOf(o.rig.FinalPath(2));
    ASSERT_TRUE(o.storage->UpdatePriorities(prio)) << when;
    EXPECT_FALSE(PrintOf(o.rig.FinalPath(1))) << when;
    EXPECT_EQ(PrintOf(o.rig.FinalPath(0)), a) << when;
    EXPECT_EQ(PrintOf(o.rig.FinalPath(2)), c) << when;
    EXPECT_EQ(o.store->CompletedPieces(), have) << when;
    o.ExpectCompletePiecesIntact(when);
  }
  // Ticking b again writes the held bytes into its .part: b is complete.
  ASSERT_TRUE(o.storage->UpdatePriorities({"skip", "normal", "skip"}));
  ASSERT_TRUE(fs::exists(o.rig.FinalPath(1)));
  EXPECT_EQ(PrintOf(o.rig.FinalPath(1))->bytes, o.rig.Bytes().substr(40000, 20000));
  o.ExpectCompletePiecesIntact("b ticked again");
  EXPECT_FALSE(o.storage->StorageFailures()->TryReceive());
}

TEST(PriorityUpdateTest, NewlySelectedFileInBothFormsIsRefused) {
  Opened o(shared(), {"normal", "skip", "normal"});
  o.rig.DownloadAll(*o.store);
  fs::create_directories(fs::path(o.rig.FinalPath(1)).parent_path());
  std::ofstream(o.rig.FinalPath(1)) << "x";
  std::ofstream(o.rig.FinalPath(1) + ".part") << "y";
  auto st = o.storage->UpdatePriorities({"normal", "normal", "normal"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("更新文件选择时 final 与 .part 同时存在: " + o.rig.FinalPath(1)),
            std::string::npos)
      << st.error().Message();
  EXPECT_FALSE(o.store->Layout()[1].selected);
}

TEST(PriorityUpdateTest, NewlySelectedCompleteFileIsPromotedAndTrusted) {
  // b is small and lies wholly in the two shared pieces.
  Opened o(shared(), {"normal", "skip", "normal"});
  o.rig.DownloadAll(*o.store);
  EXPECT_FALSE(fs::exists(o.rig.FinalPath(1)) || fs::exists(o.rig.FinalPath(1) + ".part"));
  ASSERT_TRUE(o.storage->UpdatePriorities({"normal", "normal", "normal"}));
  // Every piece of b was complete, held in memory: b is written and
  // promoted at once.
  ASSERT_TRUE(fs::exists(o.rig.FinalPath(1)));
  EXPECT_EQ(fs::file_size(o.rig.FinalPath(1)), 20000u);
  o.ExpectCompletePiecesIntact("b selected");
  ASSERT_TRUE(o.storage->Close());
  o.rig.task().Files[1].Priority = "normal";  // the task core keeps the new selection
  auto again = o.rig.NewStorage();
  ASSERT_TRUE(again->Open(Context::Background(), &o.rig.info()));
  EXPECT_EQ(again->InitialVerificationSkipReason(), SkipReason::kTrustedResume);
}

TEST(PriorityUpdateTest, UnrecoverableBytesOfACompletePieceFailTheUpdate) {
  Opened o(shared());
  o.rig.DownloadAll(*o.store);
  // c's data vanished behind the engine's back; skipping it would have to
  // keep its share of piece 3 from a file that is no longer there in full.
  fs::resize_file(o.rig.FinalPath(2), 10);
  auto st = o.storage->UpdatePriorities({"normal", "normal", "skip"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasErrorCode(st.error(), kErrStorage));
  EXPECT_EQ(CodedErrorOf(st.error())->operation, "carry_bt_data_for_priority_update");
  auto failure = o.storage->StorageFailures()->TryReceive();
  ASSERT_TRUE(failure);
  // The old selection still stands.
  EXPECT_TRUE(o.store->Layout()[2].selected);
}

}  // namespace
}  // namespace qorv::torrent
