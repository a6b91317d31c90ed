// The operations on a data file's two forms, and the rollbacks.

#include "torrent/storage/detail/file_state.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace qorv::torrent::detail {
namespace {

using torrent::testing::HasText;
using torrent::testing::SaveFolder;
namespace fs = std::filesystem;

// A rename that fails for the named files and records every call.
struct FaultyRename {
  std::set<std::string> failing;  // final paths whose rename fails
  std::vector<std::string> calls;  // "from -> to"

  // The function captures this, so the struct must outlive it. A call is recorded before it can
  // fail, so calls also lists failed attempts. Failure is decided by the final path, so a listed
  // file fails in both directions, demotion and rollback.
  RenameFn Fn() {
    return [this](const StoreFile& f, const std::string& from, const std::string& to) -> Status {
      calls.push_back(from + " -> " + to);
      if (failing.count(f.final_path)) return Fail(Error::New("injected rename failure"));
      return RenameTaskDataFile(f, from, to);
    };
  }
};

TEST(FileStateTest, ActiveFormIsPartFinalOrNone) {
  SaveFolder folder;
  StoreFile f = folder.Record("a.bin", 4);
  struct Case {
    bool part, final;
    bool want_present, want_final, want_error;
  };
  // The rows are the four combinations of the two forms. Having both is an error, because nothing
  // says which one holds the right data.
  for (const Case c : {Case{false, false, false, false, false}, Case{true, false, true, false, false},
                       Case{false, true, true, true, false}, Case{true, true, false, false, true}}) {
    // Each row starts from a clean name; fs::remove reports no error for a file that is missing.
    fs::remove(f.PartPath());
    fs::remove(f.final_path);
    if (c.part) folder.Write("a.bin.part", "p");
    if (c.final) folder.Write("a.bin", "f");
    auto form = ActiveTaskDataFilePath(f);
    if (c.want_error) {
      ASSERT_FALSE(form);
      EXPECT_EQ(form.error().Message(), "final 与 .part 同时存在: " + f.final_path);
      continue;
    }
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ(form->present, c.want_present);
    EXPECT_EQ(form->final, c.want_final);
    EXPECT_EQ(form->path, !c.want_present ? "" : (c.want_final ? f.final_path : f.PartPath()));
  }
}

// Only a selected, non-empty file that is not padding can make data count as present. The first
// three files all have something on disk and still must not change the answer.
TEST(FileStateTest, DataIsAbsentUntilASelectedNonEmptyFileHasAForm) {
  SaveFolder folder;
  std::vector<StoreFile> files;
  files.push_back(folder.Record("empty.bin", 0));
  files.push_back(folder.Record("pad", 8));
  files.back().padding = true;
  files.back().selected = false;
  files.push_back(folder.Record("skipped.bin", 8, /*selected=*/false));
  files.push_back(folder.Record("wanted.bin", 8));
  folder.Write("empty.bin", "");
  folder.Write("pad", "pppppppp");
  folder.Write("skipped.bin.part", "s");
  auto absent = TaskDataFilesAbsent(files);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(*absent);
  for (const char* form : {"wanted.bin.part", "wanted.bin"}) {
    // Both forms are removed first, so each pass shows that one form is enough by itself.
    fs::remove(folder.Path("wanted.bin.part"));
    fs::remove(folder.Path("wanted.bin"));
    folder.Write(form, "w");
    absent = TaskDataFilesAbsent(files);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent) << form;
  }
}

TEST(FileStateTest, MakingWritableAddsOwnerReadAndWrite) {
  SaveFolder folder;
  StoreFile f = folder.Record("a.bin", 1);
  // Owner read and write are added and the other permission bits stay: 0444 becomes 0644 and 0400
  // becomes 0600. 0755 already has both. 04755 is expected back as 0755, without its set-user-ID
  // bit.
  for (auto [from, want] : {std::pair<mode_t, mode_t>{0444, 0644}, {0400, 0600}, {0755, 0755}, {04755, 0755}}) {
    folder.Write("a.bin", "x", from);
    ::chmod(f.final_path.c_str(), from);
    ASSERT_TRUE(MakeTaskDataPathWritable(f.final_path, f));
    EXPECT_EQ(folder.Mode("a.bin"), want) << std::oct << from;
  }
}

TEST(FileStateTest, UncachedSyncTouchesOnlySelectedFilesWithAForm) {
  SaveFolder folder;
  StoreFile skipped = folder.Record("s.bin", 4, /*selected=*/false);
  StoreFile none = folder.Record("n.bin", 4);
  StoreFile final_file = folder.Record("f.bin", 4);
  // The final file is read-only, so flushing it must not depend on opening it for writing.
  folder.Write("f.bin", "ffff", 0444);
  EXPECT_TRUE(SyncTaskDataFileUncached(skipped));
  EXPECT_TRUE(SyncTaskDataFileUncached(none));
  EXPECT_FALSE(folder.Exists("s.bin") || folder.Exists("s.bin.part") || folder.Exists("n.bin.part"));
  EXPECT_TRUE(SyncTaskDataFileUncached(final_file));
  EXPECT_EQ(folder.Read("f.bin"), "ffff");
}

// Builds the .part of a file whose content is known to be all zeros. It must be a new file of the
// recorded length, and an existing part is never overwritten.
TEST(FileStateTest, MaterialisedPartIsExactlyLengthZeros) {
  SaveFolder folder;
  StoreFile f = folder.Record("dir/z.bin", 3000);
  ASSERT_TRUE(MaterializeVerifiedZeroPart(f));
  EXPECT_EQ(folder.Read("dir/z.bin.part"), std::string(3000, '\0'));

  folder.Write("dir/z.bin.part", "keep");
  auto again = MaterializeVerifiedZeroPart(f);
  ASSERT_FALSE(again);
  // The system code has to survive the wrapping, so that a caller can tell "already there" from
  // other failures.
  EXPECT_TRUE(again.error().HasSystemCode(std::error_code(EEXIST, std::system_category())));
  EXPECT_EQ(folder.Read("dir/z.bin.part"), "keep");

  StoreFile skipped = folder.Record("s.bin", 4, /*selected=*/false);
  EXPECT_EQ(MaterializeVerifiedZeroPart(skipped).error().Message(),
            "拒绝物化未选中或 padding 文件: " + skipped.final_path);
}

// A part may be longer than its record and is cut to the first four bytes here. A missing part is
// an error carrying ENOENT.
TEST(FileStateTest, CompletedPartIsCutToItsLength) {
  SaveFolder folder;
  StoreFile f = folder.Record("a.bin", 4);
  folder.Write("a.bin.part", "abcdefgh");
  ASSERT_TRUE(TruncateAndSyncCompletedPart(f));
  EXPECT_EQ(folder.Read("a.bin.part"), "abcd");
  fs::remove(f.PartPath());
  auto missing = TruncateAndSyncCompletedPart(f);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasSystemCode(std::error_code(ENOENT, std::system_category())));
}

// A zero-length file has no pieces that could ever complete it, so its final form is made
// directly. Any bytes in either form are refused rather than thrown away.
TEST(FileStateTest, EmptyFilesEndAsEmptyFinalFiles) {
  struct Case {
    const char* name;
    const char* final_content;  // nullptr: absent
    const char* part_content;
    std::string want_error;  // "" for success
  };
  // nullptr leaves a form out while "" creates it empty. Two empty forms are still refused,
  // although no data would be lost by dropping one.
  const std::vector<Case> cases = {
      {"neither", nullptr, nullptr, ""},
      {"empty final", "", nullptr, ""},
      {"empty part", nullptr, "", ""},
      {"non-empty final", "x", nullptr, "零长度 final 文件大小不为 0: "},
      {"non-empty part", nullptr, "x", "零长度 .part 文件大小不为 0: "},
      {"both", "", "", "零长度文件的 final 与 .part 同时存在: "},
  };
  for (const Case& c : cases) {
    SaveFolder folder;
    StoreFile f = folder.Record("sub/e.bin", 0);
    if (c.final_content) folder.Write("sub/e.bin", c.final_content);
    if (c.part_content) folder.Write("sub/e.bin.part", c.part_content);
    auto st = EnsureZeroLengthFinalFile(f);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(folder.Size("sub/e.bin"), 0) << c.name;
      EXPECT_FALSE(folder.Exists("sub/e.bin.part")) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(HasText(st.error(), c.want_error)) << c.name << ": " << st.error().Message();
    }
  }
}

// Three files exist in final form, each holding its own name so that a rename to the wrong place
// would show in the content. The fourth has only a .part and needs no demotion.
class DemotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      files_.push_back(folder_.Record(name, 4));
      folder_.Write(name, name);
    }
    files_.push_back(folder_.Record("only-part.bin", 4));
    folder_.Write("only-part.bin.part", "p");
  }

  SaveFolder folder_;
  std::vector<StoreFile> files_;
};

TEST_F(DemotionTest, DemotesEveryFinalFile) {
  FaultyRename rename;
  ASSERT_TRUE(DemoteUnverifiedTaskFiles(files_, rename.Fn()));
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    EXPECT_FALSE(folder_.Exists(name));
    EXPECT_EQ(folder_.Read(std::string(name) + ".part"), name);
  }
  EXPECT_EQ(rename.calls.size(), 3u);  // the part-only file is never renamed
}

// Demotion is all or nothing: when one rename fails, the files already renamed go back to their
// final names.
TEST_F(DemotionTest, FailedThirdRenameUndoesTheFirstTwo) {
  FaultyRename rename;
  rename.failing = {files_[2].final_path};
  auto st = DemoteUnverifiedTaskFiles(files_, rename.Fn());
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasText(st.error(), "完整校验前降级文件 \"" + files_[2].final_path + "\" 失败: injected"));
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    EXPECT_EQ(folder_.Read(name), name);
    EXPECT_FALSE(folder_.Exists(std::string(name) + ".part"));
  }
  // Three attempts forward, then the undo in reverse order, b before a. The failed c is not
  // undone, because it never moved.
  const std::vector<std::string> want = {
      files_[0].final_path + " -> " + files_[0].PartPath(), files_[1].final_path + " -> " + files_[1].PartPath(),
      files_[2].final_path + " -> " + files_[2].PartPath(), files_[1].PartPath() + " -> " + files_[1].final_path,
      files_[0].PartPath() + " -> " + files_[0].final_path};
  EXPECT_EQ(rename.calls, want);
}

// c is the last of the final files, so renaming while checking would already have moved a and b.
// An empty call list shows that all files are checked before the first rename.
TEST_F(DemotionTest, BothFormsRefuseBeforeAnyRename) {
  folder_.Write("c.bin.part", "stale");
  FaultyRename rename;
  auto st = DemoteUnverifiedTaskFiles(files_, rename.Fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "完整校验前 final 与 .part 同时存在: " + files_[2].final_path);
  EXPECT_TRUE(rename.calls.empty());
}

TEST_F(DemotionTest, RollbackTriesEveryFileAndListsEachFailure) {
  // Uses the real rename to bring the three files into the demoted state that the rollback starts
  // from.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RenameTaskDataFile(files_[i], files_[i].final_path, files_[i].PartPath()));
  FaultyRename rename;
  rename.failing = {files_[2].final_path, files_[0].final_path};
  // The rollback works from the last file to the first and goes on after a failure. c fails, b is
  // restored, then a fails, which is also the order of the joined messages.
  Error err = RollbackDemotedFiles(rename.Fn(), {&files_[0], &files_[1], &files_[2]});
  ASSERT_TRUE(err);
  EXPECT_EQ(rename.calls.size(), 3u);
  EXPECT_EQ(err.Message(), "回滚未完成文件 \"" + files_[2].final_path + "\" 失败: injected rename failure\n" +
                               "回滚未完成文件 \"" + files_[0].final_path + "\" 失败: injected rename failure");
  EXPECT_EQ(folder_.Read("b.bin"), "b.bin");

  // Undoing a promotion goes the other way, from final to .part. The empty error means success.
  // The temporary FaultyRename lives until the end of this statement, long enough for the function
  // that points to it.
  Error promoted = RollbackPromotedFiles(FaultyRename{}.Fn(), {&files_[1]});
  EXPECT_FALSE(promoted);
  EXPECT_EQ(folder_.Read("b.bin.part"), "b.bin");
}

}  // namespace
}  // namespace qorv::torrent::detail
