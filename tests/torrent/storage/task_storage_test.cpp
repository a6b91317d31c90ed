// The storage front: building, the three ways an open ends, file-map
// mismatches, and the once-only close.

#include "torrent/storage/task_storage.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "task_fixture.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

using testing::TaskRig;
using testing::TorrentRecipe;
namespace fs = std::filesystem;

TorrentRecipe threeFiles(testing::Flavor flavor = testing::Flavor::kHybrid) {
  TorrentRecipe r;
  r.flavor = flavor;
  r.files = {{"a.bin", 40000}, {"b.bin", 30000}, {"c/d.bin", 25000}};
  return r;
}

// Lists regular files only, sorted because directory order is unspecified. A missing root gives an
// empty list, where the iterator would throw; a fresh rig has no save root yet.
std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The engine's check: every piece that reads back as the torrent's bytes
// passes and is marked (v2-only torrents have no SHA-1 to compare).
void verifyAll(TaskRig& rig, PieceStore& store) {
  for (int p = 0; p < store.PieceCount(); ++p) {
    if (testing::ReadPiece(store, p) == rig.PieceBytes(p)) {
      ASSERT_TRUE(store.MarkComplete(p));
    }
  }
}

// With no save root on disk there is nothing to check, so no verification is pending. None of the
// three files is empty, and Open alone does not create files that have bytes to come.
TEST(TaskStorageTest, FreshTaskSkipsTheCheckAndMovesNothing) {
  TaskRig rig(threeFiles());
  auto storage = rig.NewStorage();
  auto store = storage->Open(Context::Background(), &rig.info());
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(storage->InitialVerificationSkipReason(), SkipReason::kNoDataOnDisk);
  EXPECT_TRUE(listTree(rig.save_root()).empty());
  EXPECT_FALSE((*store)->VerificationPending());
}

class SkipReasonTest : public ::testing::TestWithParam<testing::Flavor> {};

INSTANTIATE_TEST_SUITE_P(Flavors, SkipReasonTest,
                         ::testing::Values(testing::Flavor::kV1, testing::Flavor::kV2, testing::Flavor::kHybrid));

// The same content is opened twice. The first time there is no checkpoint, so the final names are
// demoted to .part and the pieces must be checked. After the close a checkpoint exists, and the
// second open takes all pieces as complete from it.
TEST_P(SkipReasonTest, DataWithoutCheckpointIsDemotedAndVerified_ThenTrusted) {
  TaskRig rig(threeFiles(GetParam()));
  rig.CopyContentToSaveRoot();
  {
    auto storage = rig.NewStorage();
    auto store = storage->Open(Context::Background(), &rig.info());
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(storage->InitialVerificationSkipReason(), SkipReason::kNone);
    EXPECT_EQ(listTree(rig.save_root()),
              (std::vector<std::string>{"content/a.bin.part", "content/b.bin.part", "content/c/d.bin.part"}));
    EXPECT_TRUE((*store)->VerificationPending());
    verifyAll(rig, **store);
    ASSERT_TRUE(storage->CompleteInitialVerification());
    EXPECT_EQ(listTree(rig.save_root()), (std::vector<std::string>{"content/a.bin", "content/b.bin", "content/c/d.bin"}));
    ASSERT_TRUE(storage->Close());
  }
  ASSERT_TRUE(fs::exists(rig.ResumePath()));
  // A rename keeps a file's write time but a rewrite does not, so the equal times below show that
  // the second open left a.bin's content alone.
  const auto before = fs::last_write_time(rig.FinalPath(0));
  auto storage = rig.NewStorage();
  auto store = storage->Open(Context::Background(), &rig.info());
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(storage->InitialVerificationSkipReason(), SkipReason::kTrustedResume);
  auto have = (*store)->CompletedPieces();
  EXPECT_TRUE(std::all_of(have.begin(), have.end(), [](bool b) { return b; }));
  EXPECT_EQ(fs::last_write_time(rig.FinalPath(0)), before);
  EXPECT_TRUE(fs::exists(rig.ResumePath()));  // a complete checkpoint is kept
}

// Each case changes the task record of its own rig before the storage is built. Building still
// succeeds; the mismatch comes out at Open, which is given the torrent info.
TEST(TaskStorageTest, FileMapMismatchesFailAsCodedErrors) {
  struct Case {
    const char* name;
    std::function<void(Task&)> change;
    std::string text;
    int path_file;  // the file whose final path the error names; -1: none
  };
  // The first case leaves 2 of 3 entries. The second records 30001 bytes for b.bin, which has
  // 30000. The third keeps the size and changes only the path inside the torrent.
  const std::vector<Case> cases = {
      {"one file fewer", [](Task& t) { t.Files.pop_back(); }, "metainfo 文件数 3 与任务映射数 2 不一致", -1},
      {"another size", [](Task& t) { t.Files[1].Size += 1; }, "metainfo 文件 1 与持久化映射不一致", 1},
      {"another path", [](Task& t) { t.Files[2].SourcePath = "content/c/x.bin"; }, "metainfo 文件 2 与持久化映射不一致", 2},
  };
  for (const Case& c : cases) {
    TaskRig rig(threeFiles(testing::Flavor::kV1));
    const std::string path = c.path_file >= 0 ? rig.FinalPath(c.path_file) : "";
    c.change(rig.task());
    auto storage = rig.NewStorage();
    auto store = storage->Open(Context::Background(), &rig.info());
    ASSERT_FALSE(store) << c.name;
    EXPECT_TRUE(HasErrorCode(store.error(), kErrInvalidMetainfo)) << c.name;
    const CodedError* coded = CodedErrorOf(store.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Message(), c.text) << c.name;
    EXPECT_EQ(coded->operation, "open_task_storage");
    EXPECT_EQ(coded->task_id, "task-1");
    EXPECT_EQ(coded->path, path) << c.name;
  }
}

TEST(TaskStorageTest, OpensOnceAndRefusesEverythingAfterClose) {
  TaskRig rig(threeFiles());
  auto storage = rig.NewStorage();
  EXPECT_EQ(storage->UpdatePriorities({"normal", "normal", "normal"}).error().Message(), "任务存储尚未绑定 torrent");
  auto first = storage->Open(Context::Background(), &rig.info());
  ASSERT_TRUE(first);
  auto second = storage->Open(Context::Background(), &rig.info());
  ASSERT_FALSE(second);
  EXPECT_EQ(CodedErrorOf(second.error())->Message(), "任务存储已绑定 torrent");
  EXPECT_EQ(storage->Store(), *first);

  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  // The storage is already bound here, yet a cancelled context and a null torrent each give their
  // own error. Both are thus tested ahead of the already-bound state.
  EXPECT_EQ(storage->Open(cancelled, &rig.info()).error(), ErrCanceled);
  EXPECT_EQ(CodedErrorOf(storage->Open(Context::Background(), nullptr).error())->Message(), "metainfo 不能为空");

  ASSERT_TRUE(storage->Close());
  ASSERT_TRUE(storage->Close());
  EXPECT_EQ(CodedErrorOf(storage->Open(Context::Background(), &rig.info()).error())->Message(), "任务存储已关闭");
  EXPECT_EQ(storage->UpdatePriorities({"normal", "normal", "normal"}).error().Message(), "任务存储已关闭");
  EXPECT_EQ(storage->CompleteInitialVerification().error().Message(), "任务存储已关闭");
  // A store handle kept past the close is still a valid object, but this call on it reports the
  // closed state.
  EXPECT_EQ((*first)->ReportCompletion(0).err.Message(), "任务文件存储已关闭");
  EXPECT_EQ(storage->InitialVerificationSkipReason(), SkipReason::kNoDataOnDisk);
}

// Close keeps its first result: the second call returns an equal error rather than a success.
TEST(TaskStorageTest, CloseReturnsTheSameFailureEveryTime) {
  TaskRig rig(threeFiles());
  auto storage = rig.NewStorage();
  auto store = storage->Open(Context::Background(), &rig.info());
  ASSERT_TRUE(store);
  // A storage failure reported while running makes the close fail.
  std::string junk(10, 'z');
  // Piece 0 begins in a.bin, and a folder at its .part path makes the read fail with a storage
  // error, which the storage remembers for its close.
  fs::remove_all(rig.save_root() + "/content");
  fs::create_directories(rig.save_root() + "/content/a.bin.part");  // a folder where the file belongs
  IoResult w = (*store)->ReadAt((*store)->Piece(0), junk, 0);
  ASSERT_TRUE(HasErrorCode(w.err, kErrStorage));
  auto first = storage->Close();
  ASSERT_FALSE(first);
  auto second = storage->Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error(), second.error());
  EXPECT_TRUE(first.error().Is(w.err));
  EXPECT_EQ(storage->StorageFailures()->TryReceive().value(), w.err);
}

TEST(TaskStorageTest, EmptyFilesAndBothFormsAtOpen) {
  TorrentRecipe r = threeFiles(testing::Flavor::kV1);
  r.files.push_back({"empty.bin", 0});
  {
    TaskRig rig(r);
    auto storage = rig.NewStorage();
    // No piece carries bytes for an empty file, so no write would bring it about; Open creates it,
    // under its final name at once.
    ASSERT_TRUE(storage->Open(Context::Background(), &rig.info()));
    EXPECT_EQ(listTree(rig.save_root()), std::vector<std::string>{"content/empty.bin"});
  }
  TaskRig rig(r);
  rig.CopyContentToSaveRoot();
  fs::copy_file(rig.FinalPath(1), rig.FinalPath(1) + ".part");
  auto storage = rig.NewStorage();
  auto store = storage->Open(Context::Background(), &rig.info());
  ASSERT_FALSE(store);
  EXPECT_EQ(CodedErrorOf(store.error())->operation, "inspect_initial_bt_data");
  // Open refuses because b.bin and b.bin.part both exist. a.bin comes before b.bin, so renaming
  // files during the inspection would already have turned it into a.bin.part.
  EXPECT_TRUE(fs::exists(rig.FinalPath(0)));  // nothing demoted
}

TEST(TaskStorageTest, SingleFileLiesDirectlyInTheSaveRoot) {
  TorrentRecipe r;
  r.single_file = true;
  r.name = "file.bin";
  r.files = {{"", 50000}};
  TaskRig rig(r);
  // ContentRoot now points into a subfolder, yet the file must still land directly in the save
  // root. The manifest changes with it, because building refuses paths that do not match the
  // content, as BuildingRefusesBadRecords shows.
  rig.task().ContentRoot = rig.save_root() + "/folder/file.bin";
  rig.task().Manifest.DataPaths = NullableList<std::string>(
      std::vector<std::string>{rig.task().ContentRoot, rig.task().ContentRoot + ".part"});
  auto storage = rig.NewStorage();
  auto store = storage->Open(Context::Background(), &rig.info());
  ASSERT_TRUE(store) << store.error().Message();
  // Piece 0 alone does not cover the 50000 bytes, so the file keeps its .part name. DownloadAll
  // then skips piece 0 and writes the rest, and the file gets its final name without waiting for a
  // close.
  rig.Download(**store, {0});
  EXPECT_EQ(listTree(rig.save_root()), std::vector<std::string>{"file.bin.part"});
  rig.DownloadAll(**store);
  EXPECT_EQ(listTree(rig.save_root()), std::vector<std::string>{"file.bin"});
}

TEST(TaskStorageTest, BuildingRefusesBadRecords) {
  EXPECT_TRUE(HasErrorCode(TaskStorage::New(nullptr).error(), kErrInvalidTask));
  TaskRig rig(threeFiles());
  // The path lies inside the save root but is not the task's content, and that is enough for a
  // refusal.
  rig.task().Manifest.DataPaths = NullableList<std::string>(std::vector<std::string>{rig.save_root() + "/other"});
  EXPECT_TRUE(HasErrorCode(TaskStorage::New(&rig.task()).error(), kErrPathEscape));
  TaskRig escaping(threeFiles());
  // Counted from save/content, two steps up leave the save root: save/content/../../outside.bin is
  // a file next to save.
  escaping.task().Files[0].RelativePath = "../../outside.bin";
  auto built = TaskStorage::New(&escaping.task());
  ASSERT_FALSE(built);
  EXPECT_TRUE(HasErrorCode(built.error(), kErrPathEscape));
}

}  // namespace
}  // namespace qorv::torrent
