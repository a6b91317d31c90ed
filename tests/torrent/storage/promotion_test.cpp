// Promotion of finished .part files and demotion when a piece loses its
// completion, with all-or-nothing rename groups.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "task_fixture.h"
#include "torrent/core/error.h"
#include "torrent/storage/detail/data_root.h"

namespace qorv::torrent {
namespace {

using testing::TaskRig;
namespace fs = std::filesystem;

// Opens one storage over a TaskRig and keeps its store for the test body. Members are destroyed in
// reverse order, so the store and the storage go before the rig they were built from.
struct Rig {
  TaskRig rig;
  std::unique_ptr<TaskStorage> storage;
  std::shared_ptr<PieceStore> store;

  explicit Rig(const testing::TorrentRecipe& r, TaskStorageOptions options = {}) : rig(r) {
    storage = rig.NewStorage(std::move(options));
    auto opened = storage->Open(Context::Background(), &rig.info());
    // A failed open only records a test failure here, because a constructor cannot use ASSERT;
    // store then stays null.
    EXPECT_TRUE(opened) << opened.error().Message();
    if (opened) store = *opened;
  }
  // Stores a whole piece's bytes without marking it, so each test decides when completion, and
  // with it promotion, happens.
  void Write(int piece) {
    std::string bytes = rig.PieceBytes(piece);
    ASSERT_TRUE(store->WriteAt(store->Piece(piece), bytes, 0).ok());
  }
  // Final and Part each demand that the other form is absent. If both forms exist, or neither
  // does, both return false.
  bool Final(int file) const { return fs::exists(rig.FinalPath(file)) && !fs::exists(rig.FinalPath(file) + ".part"); }
  bool Part(int file) const { return fs::exists(rig.FinalPath(file) + ".part") && !fs::exists(rig.FinalPath(file)); }
};

testing::TorrentRecipe v1(std::vector<testing::ContentFile> files, bool single = false) {
  testing::TorrentRecipe r;
  r.flavor = testing::Flavor::kV1;
  r.files = std::move(files);
  r.single_file = single;
  if (single) r.name = "one.bin";
  return r;
}

// 40000 bytes make three pieces of 16384, the last holding 7232. The file stays a .part until all
// three are marked, and losing piece 0 alone turns it back.
TEST(PromotionTest, SingleFileIsPromotedOnItsLastPieceAndDemotedOnAnyLoss) {
  Rig r(v1({{"", 40000}}, /*single=*/true));
  for (int p : {0, 1}) {
    r.Write(p);
    ASSERT_TRUE(r.store->MarkComplete(p));
    EXPECT_TRUE(r.Part(0));
  }
  r.Write(2);
  ASSERT_TRUE(r.store->MarkComplete(2));
  EXPECT_TRUE(r.Final(0));
  // Reading after the rename shows that the store follows the file to its final name.
  EXPECT_EQ(testing::ReadPiece(*r.store, 1), r.rig.PieceBytes(1));
  ASSERT_TRUE(r.store->MarkNotComplete(0));
  EXPECT_TRUE(r.Part(0));
  EXPECT_FALSE(r.store->ReportCompletion(0).complete);
  // Only piece 0 is owed again; pieces 1 and 2 keep their completion through the demotion.
  EXPECT_EQ(r.store->SelectedRemaining(), 1);
}

TEST(PromotionTest, SharedPieceCanPromoteTwoFilesInOneMark) {
  // Piece 0 holds a only; piece 1 holds the end of a and all of b.
  Rig r(v1({{"a.bin", 20000}, {"b.bin", 12768}}));
  r.Write(0);
  r.Write(1);
  // a ends 3616 bytes into piece 1, so piece 0 alone cannot finish it. The 12768 bytes of b fill
  // the rest of that piece, and marking it finishes both files.
  ASSERT_TRUE(r.store->MarkComplete(0));
  EXPECT_TRUE(r.Part(0));
  ASSERT_TRUE(r.store->MarkComplete(1));
  EXPECT_TRUE(r.Final(0));
  EXPECT_TRUE(r.Final(1));
  EXPECT_EQ(fs::file_size(r.rig.FinalPath(1)), 12768u);
}

TEST(PromotionTest, NeverWrittenFileIsMaterialisedAsZeros) {
  Rig r(v1({{"a.bin", 20000}}));
  // Nothing was written, so there is no .part to rename. Marking does not look at the content, and
  // promotion has to create the file at its full 20000 bytes.
  for (int p : {0, 1}) ASSERT_TRUE(r.store->MarkComplete(p));
  ASSERT_TRUE(r.Final(0));
  std::ifstream in(r.rig.FinalPath(0), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(data, std::string(20000, '\0'));
}

TEST(PromotionTest, LongerPartIsCutAndShorterPartRefused) {
  {
    Rig r(v1({{"a.bin", 20000}}));
    r.Write(0);
    r.Write(1);
    // The extra 10000 bytes lie beyond the file's length, so promotion can drop them without
    // losing torrent data.
    fs::resize_file(r.rig.FinalPath(0) + ".part", 30000);
    ASSERT_TRUE(r.store->MarkComplete(0));
    ASSERT_TRUE(r.store->MarkComplete(1));
    EXPECT_EQ(fs::file_size(r.rig.FinalPath(0)), 20000u);
  }
  Rig r(v1({{"a.bin", 20000}}));
  r.Write(0);
  r.Write(1);
  fs::resize_file(r.rig.FinalPath(0) + ".part", 19000);
  // This mark succeeds despite the short .part, because the size is checked only when the file's
  // last piece is marked.
  ASSERT_TRUE(r.store->MarkComplete(0));
  auto st = r.store->MarkComplete(1);
  ASSERT_FALSE(st);
  const CodedError* e = CodedErrorOf(st.error());
  EXPECT_EQ(e->code, kErrStorage);
  EXPECT_EQ(e->operation, "complete_bt_piece");
  EXPECT_NE(st.error().Message().find(".part 文件大小 19000 与期望 20000 不一致: " + r.rig.FinalPath(0) + ".part"),
            std::string::npos);
  // The refused mark leaves piece 1 incomplete, while piece 0, marked earlier, keeps its
  // completion and the file stays a .part.
  EXPECT_FALSE(r.store->ReportCompletion(1).complete);
  EXPECT_TRUE(r.store->ReportCompletion(0).complete);
  EXPECT_TRUE(r.Part(0));
}

TEST(PromotionTest, FailedSecondRenameUndoesTheFirstAndSkipsTheThird) {
  std::vector<std::string> calls;
  std::string failing;
  TaskStorageOptions options;
  // The hook holds references to calls and failing, so both are declared before the Rig that owns
  // the storage. While failing is empty it matches no path and each rename goes through.
  options.rename_file = [&](const detail::StoreFile& f, const std::string& from, const std::string& to) -> Status {
    calls.push_back(fs::path(from).filename().string() + ">" + fs::path(to).filename().string());
    if (f.final_path == failing) return Fail(Error::New("injected"));
    return detail::RenameTaskDataFile(f, from, to);
  };
  // Three files inside piece 0.
  Rig r(v1({{"a.bin", 5000}, {"b.bin", 5000}, {"c.bin", 6384}}), std::move(options));
  // Set only now because the path is known once the rig exists.
  failing = r.rig.FinalPath(1);
  r.Write(0);
  auto st = r.store->MarkComplete(0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("提升完成文件 \"" + failing + "\" 失败: injected"), std::string::npos);
  // a is renamed, b fails, and a is renamed back through the same hook. c is never tried, since
  // the group is already lost.
  EXPECT_EQ(calls, (std::vector<std::string>{"a.bin.part>a.bin", "b.bin.part>b.bin", "a.bin>a.bin.part"}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Part(i)) << i;
  EXPECT_FALSE(r.store->ReportCompletion(0).complete);
  // The engine can verify and mark the piece again.
  failing.clear();
  ASSERT_TRUE(r.store->MarkComplete(0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Final(i)) << i;
}

TEST(PromotionTest, BothFormsAndWrongFinalsAreRefused) {
  {
    Rig r(v1({{"a.bin", 20000}}));
    r.Write(0);
    r.Write(1);
    fs::copy_file(r.rig.FinalPath(0) + ".part", r.rig.FinalPath(0));
    // Two forms on disk do not matter yet: piece 0 does not finish the file, so no promotion is
    // attempted.
    ASSERT_TRUE(r.store->MarkComplete(0));
    auto st = r.store->MarkComplete(1);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("完成文件的 final 与 .part 同时存在: " + r.rig.FinalPath(0)), std::string::npos);
    // Demotion refuses the same conflict instead of choosing a form, and reports it under its own
    // operation name.
    auto demote = r.store->MarkNotComplete(0);
    ASSERT_FALSE(demote);
    EXPECT_NE(demote.error().Message().find("降级文件的 final 与 .part 同时存在: " + r.rig.FinalPath(0)),
              std::string::npos);
    EXPECT_EQ(CodedErrorOf(demote.error())->operation, "uncomplete_bt_piece");
  }
  Rig r(v1({{"a.bin", 20000}, {"b.bin", 5000}}));
  // Nothing is written in this half, so no .part exists to conflict with the final file made
  // below.
  ASSERT_TRUE(r.store->MarkComplete(0));
  // A final file of the wrong size appears for a (another program).
  fs::create_directories(fs::path(r.rig.FinalPath(0)).parent_path());
  // The temporary stream closes at the end of the statement, so all 100 bytes are on disk before
  // piece 1 is marked.
  std::ofstream(r.rig.FinalPath(0)) << std::string(100, 'x');
  auto st = r.store->MarkComplete(1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("final 文件大小 100 与期望 20000 不一致: " + r.rig.FinalPath(0)), std::string::npos);
}

}  // namespace
}  // namespace qorv::torrent
