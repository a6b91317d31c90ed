// The confined data root and the guarded actions on a data file's names.

#include "torrent/storage/detail/data_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/temp_dir.h"
#include "torrent/core/error.h"

namespace qorv::torrent::detail {
namespace {

using torrent::testing::HasText;
using torrent::testing::OpenFdCount;
using torrent::testing::SaveFolder;
namespace fs = std::filesystem;

// The link points at a real folder, so a check that followed links would accept it. It has to fail
// with the same message as the plain file.
TEST(DataRootTest, RefusesRootsThatAreNoPlainFolder) {
  qorv::testing::TempDir dir;
  fs::create_directory(dir.File("real"));
  fs::create_directory_symlink(dir.File("real"), dir.File("link"));
  dir.Write("file", "x");
  // Counted after the setup, so an equal count at the end shows that the refused opens left no
  // descriptor behind.
  const int fds = OpenFdCount();
  for (const std::string name : {"link", "file"}) {
    auto root = DataRoot::Open(dir.File(name));
    ASSERT_FALSE(root) << name;
    EXPECT_EQ(root.error().Message(), "任务数据根目录不是普通目录: " + dir.File(name));
  }
  EXPECT_EQ(OpenFdCount(), fds);
}

// Opening a root checks that the path still leads to the folder that was opened. Both replacements
// have to be caught, including a link whose target is itself a proper folder.
TEST(DataRootTest, RefusesRootSwappedWhileOpening) {
  struct Case {
    const char* name;
    bool swap_for_link;
  };
  for (const Case& c : {Case{"another folder", false}, Case{"a link", true}}) {
    qorv::testing::TempDir dir;
    const std::string root_path = dir.File("save");
    fs::create_directory(root_path);
    fs::create_directory(dir.File("other"));
    DataRoot::OpenHooks hooks;
    // Runs inside Open just before the identity check. It moves the original folder away and puts
    // something else under the same path, which makes the race repeatable without threads.
    hooks.before_identity_check = [&] {
      fs::rename(root_path, dir.File("moved"));
      if (c.swap_for_link) {
        fs::create_directory_symlink(dir.File("other"), root_path);
      } else {
        fs::rename(dir.File("other"), root_path);
      }
    };
    const int fds = OpenFdCount();
    auto root = DataRoot::Open(root_path, hooks);
    ASSERT_FALSE(root) << c.name;
    EXPECT_EQ(root.error().Message(), "任务数据根目录在打开期间发生替换: " + root_path) << c.name;
    EXPECT_EQ(OpenFdCount(), fds) << c.name;
  }
}

// A data file answers to two names only, its final path and its .part path. DataFileName turns
// either into a name relative to the root and refuses everything else.
TEST(DataRootTest, MapsOnlyTheTwoNamesOfAFile) {
  SaveFolder folder;
  StoreFile f = folder.Record("content/a.bin", 10);
  struct Case {
    std::string path;
    std::string want;  // "" means refused
  };
  // The third path contains a folder x that this test never creates, so it has to be resolved as
  // text and not through the disk. The .part suffix counts once: a.bin.part.part is refused, as
  // are a sibling and the parent folder.
  const std::vector<Case> cases = {
      {f.final_path, "content/a.bin"},
      {f.PartPath(), "content/a.bin.part"},
      {folder.root() + "/./content/x/../a.bin", "content/a.bin"},
      {f.PartPath() + ".part", ""},
      {folder.Path("content/b.bin"), ""},
      {folder.Path("content"), ""},
  };
  for (const Case& c : cases) {
    auto name = DataFileName(f, c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(name) << c.path;
      EXPECT_EQ(name.error().Message(), "任务存储拒绝未映射的数据路径: " + c.path);
    } else {
      ASSERT_TRUE(name) << c.path << ": " << name.error().Message();
      EXPECT_EQ(*name, c.want);
    }
  }
  // A sibling that exists is refused all the same: the mapping comes before
  // any look at the disk.
  folder.Write("content/b.bin", "sibling");
  auto state = RegularFileState(folder.Path("content/b.bin"), f);
  ASSERT_FALSE(state);
  EXPECT_TRUE(HasText(state.error(), "任务存储拒绝未映射的数据路径"));
}

// A missing file is a successful answer with present false. Callers can therefore tell "nothing
// there" from an error, which is kept for names held by something other than a regular file.
TEST(DataRootTest, StateOfANameIsARegularFileOrNothing) {
  SaveFolder folder;
  StoreFile f = folder.Record("a.bin", 4);
  auto missing = RegularFileState(f.final_path, f);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->present);

  folder.Write("a.bin.part", "abcd");
  auto part = RegularFileState(f.PartPath(), f);
  ASSERT_TRUE(part);
  EXPECT_TRUE(part->present);
  EXPECT_EQ(part->Size(), 4);

  struct Irregular {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  // The link's target is never created. A check that followed the link would report the file as
  // missing instead of refusing it.
  const std::vector<Irregular> irregular = {
      {"symbolic link", [&](const std::string& p) { fs::create_symlink(folder.Path("elsewhere"), p); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const Irregular& kind : irregular) {
    // Clears what the previous kind left. remove_all also handles the folder, does not follow the
    // link, and accepts a path that does not exist yet.
    fs::remove_all(f.final_path);
    kind.make(f.final_path);
    auto st = RegularFileState(f.final_path, f);
    ASSERT_FALSE(st) << kind.what;
    EXPECT_EQ(st.error().Message(), "任务数据路径不是普通文件: " + f.final_path) << kind.what;
  }
}

TEST(DataRootTest, OpenRefusesTruncationAndLinkedParts) {
  SaveFolder folder;
  StoreFile f = folder.Record("a.bin", 4);
  folder.Write("a.bin.part", "abcd");
  const int fds = OpenFdCount();

  // With O_TRUNC the data would be gone before the handle could be checked, so the flag itself is
  // refused. The part keeping "abcd" shows that the file was not cut.
  auto truncating = OpenRegularTaskDataFile(f, f.PartPath(), O_RDWR | O_TRUNC);
  ASSERT_FALSE(truncating);
  EXPECT_EQ(truncating.error().Message(), "任务数据文件必须在句柄校验后单独截断");
  EXPECT_EQ(folder.Read("a.bin.part"), "abcd");

  folder.Write("outside", "secret");
  fs::remove(f.PartPath());
  // The part name now leads to another file in the same folder. Opening through it for writing
  // would expose that file, so the link is refused although its target is a regular file.
  fs::create_symlink(folder.Path("outside"), f.PartPath());
  auto linked = OpenRegularTaskDataFile(f, f.PartPath(), O_RDWR);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "任务数据路径不是普通文件: " + f.PartPath());
  EXPECT_EQ(folder.Read("outside"), "secret");
  EXPECT_EQ(OpenFdCount(), fds);
}

// An open descriptor stays with the old file when its name is given to another. Validation has to
// compare the descriptor with what the path leads to now, not just test that both exist.
TEST(DataRootTest, ValidationCatchesAFileSwappedAfterItsOpen) {
  SaveFolder folder;
  StoreFile f = folder.Record("a.bin", 4);
  folder.Write("a.bin.part", "abcd");
  auto fd = OpenRegularTaskDataFile(f, f.PartPath(), O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_TRUE(ValidateOpenRegularTaskDataFile(f, f.PartPath(), fd->get()));

  folder.Write("replacement", "wxyz");
  // The rename replaces the part in one step, so the path is never missing. Only the file's
  // identity gives the swap away, as both files are four bytes long.
  fs::rename(folder.Path("replacement"), f.PartPath());
  auto st = ValidateOpenRegularTaskDataFile(f, f.PartPath(), fd->get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "任务数据路径在打开期间发生替换: " + f.PartPath());
  EXPECT_EQ(ValidateOpenRegularTaskDataFile(f, f.PartPath(), -1).error().Message(), "任务数据文件句柄为空");
}

// A plain POSIX rename silently replaces its target. This one must fail when the target exists and
// leave both files with their contents.
TEST(DataRootTest, RenameNeverReplacesAndNeedsASource) {
  SaveFolder folder;
  StoreFile f = folder.Record("a.bin", 4);
  folder.Write("a.bin", "final");
  folder.Write("a.bin.part", "part");
  const int fds = OpenFdCount();

  auto onto = RenameTaskDataFile(f, f.PartPath(), f.final_path);
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().Message(), "任务数据重命名目标已存在: " + f.final_path);
  EXPECT_EQ(folder.Read("a.bin"), "final");
  EXPECT_EQ(folder.Read("a.bin.part"), "part");

  fs::remove(f.PartPath());
  auto missing = RenameTaskDataFile(f, f.PartPath(), f.final_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "待重命名的任务数据不存在: " + f.PartPath());

  // The same call works in the other direction once the part name is free, which is how a final
  // file is demoted.
  ASSERT_TRUE(RenameTaskDataFile(f, f.final_path, f.PartPath()));
  EXPECT_FALSE(folder.Exists("a.bin"));
  EXPECT_EQ(folder.Read("a.bin.part"), "final");
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST(DataRootTest, ParentFoldersStayInsideTheRoot) {
  SaveFolder folder;
  StoreFile single = folder.Record("a.bin", 4);
  ASSERT_TRUE(EnsureTaskDataParent(single));
  // A file directly under the root needs no parent folder, so the root has to stay empty.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.root()), fs::directory_iterator()), 0);

  StoreFile nested = folder.Record("content/sub/b.bin", 4);
  ASSERT_TRUE(EnsureTaskDataParent(nested));
  EXPECT_TRUE(fs::is_directory(folder.Path("content/sub")));

  qorv::testing::TempDir outside;
  // The link sits inside the root but leads out of it. The path looks confined as text, so the
  // escape can only be noticed while walking the real folders.
  fs::create_directory_symlink(outside.path(), folder.Path("linked"));
  StoreFile escaping = folder.Record("linked/c.bin", 4);
  auto st = EnsureTaskDataParent(escaping);
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasErrorCode(st.error(), kErrPathEscape));
  // The folder outside is still empty, so the refusal came before anything was made through the
  // link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace qorv::torrent::detail
