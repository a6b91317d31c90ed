/*
 * Checks file operations that are confined to an opened root folder, even when a folder inside it
 * has been replaced by a link leading out. The fixture builds a small tree, opens the root and
 * keeps a second folder beside it as a witness. Tests then plant links under the open root, run an
 * operation and check both the kind of error and that the outside folder is unchanged. The suite
 * runs once for each way of resolving paths, so both must give the same errors. Opening and
 * creating the root itself is tested separately.
 */
#include "torrent/core/root_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "support/temp_dir.h"

namespace qorv::torrent {
namespace {

namespace fs = std::filesystem;

// Compares the system code stored in the error, not its text, so a message may change freely.
bool hasErrno(const Error& err, int e) { return err.HasSystemCode(std::error_code(e, std::system_category())); }

// Each test runs with openat2 and with the per-component walk that stands in
// where the kernel refuses openat2.
class RootDirTest : public ::testing::TestWithParam<BeneathResolver> {
 protected:
  // The tree is made before the root is opened, so a link planted by a test appears below a root
  // that is already open.
  void SetUp() override {
    root_path_ = tmp_.path() + "/root";
    outside_ = tmp_.path() + "/outside";
    ASSERT_TRUE(MakeDirs(root_path_ + "/task/sub/deeper"));
    ASSERT_TRUE(MakeDirs(outside_));
    tmp_.Write("outside/keep.txt", "keep");
    tmp_.Write("root/task/a.txt", "a");
    tmp_.Write("root/task/sub/b.txt", "b");
    tmp_.Write("root/task/sub/deeper/c.txt", "c");
    auto root = RootDir::Open(root_path_, GetParam());
    ASSERT_TRUE(root) << root.error().Message();
    // The fixture is built before any root exists, hence the optional, which is filled from the
    // result of Open.
    root_.emplace(std::move(*root));
  }

  // Whatever is at rel goes first, a folder with all its content, because a link cannot be created
  // over an existing name. The parent folder must exist.
  void plantLink(const std::string& rel, const std::string& target) {
    fs::remove_all(root_path_ + "/" + rel);
    fs::create_symlink(target, root_path_ + "/" + rel);
  }

  // Looks for all three kinds of damage: the file deleted, its text changed, or anything added
  // beside it, since the folder must hold exactly one entry.
  bool outsideUntouched() const {
    return fs::exists(outside_ + "/keep.txt") && tmp_.Read("outside/keep.txt") == "keep" &&
           std::distance(fs::directory_iterator(outside_), fs::directory_iterator()) == 1;
  }

  // Members are destroyed in reverse order, so root_ goes before the folder it was opened on.
  qorv::testing::TempDir tmp_;
  std::string root_path_;
  std::string outside_;
  std::optional<RootDir> root_;
};

TEST_P(RootDirTest, OpenRefusesLinksAnywhereAndUncleanPaths) {
  plantLink("task/sub", outside_);
  fs::create_symlink(outside_ + "/keep.txt", root_path_ + "/task/link.txt");
  struct Case {
    std::string rel;
    int want_errno;
  };
  // Paths that are not in clean relative form give EINVAL whatever is on disk:
  // "../outside/keep.txt" exists and is still refused that way. The length of 8 keeps the NUL and
  // the "b" after it in the string. A link gives ELOOP in any position, including the last.
  const Case cases[] = {
      {"task/sub/keep.txt", ELOOP},  // a linked folder on the way
      {"task/sub", ELOOP},           // the link itself as a folder
      {"task/link.txt", ELOOP},      // a linked last component
      {"../outside/keep.txt", EINVAL},
      {"/etc/passwd", EINVAL},
      {"task//a.txt", EINVAL},
      {"task/./a.txt", EINVAL},
      {"task/a.txt/", EINVAL},
      {std::string("task/a\0b", 8), EINVAL},
      {"task/missing/x", ENOENT},
      {"task/a.txt/x", ENOTDIR},
  };
  for (const auto& c : cases) {
    auto fd = root_->OpenAt(c.rel, O_RDONLY);
    ASSERT_FALSE(fd) << c.rel;
    EXPECT_TRUE(hasErrno(fd.error(), c.want_errno)) << c.rel << ": " << fd.error().Message();
    // Only a link counts as an escape. A malformed path or a missing file must not be reported as
    // one.
    EXPECT_EQ(IsPathEscape(fd.error()), c.want_errno == ELOOP) << c.rel;
  }
  auto ok = root_->OpenAt("task/a.txt", O_RDONLY);
  ASSERT_TRUE(ok) << ok.error().Message();
  // An empty path means the root itself.
  auto self = root_->OpenAt("", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(self);
}

TEST_P(RootDirTest, RemoveTreeRemovesLinksWithoutFollowingThem) {
  // A link to a folder outside the root in the middle of the tree, and one
  // to a file outside.
  plantLink("task/sub/deeper", outside_);
  fs::create_symlink(outside_ + "/keep.txt", root_path_ + "/task/sub/file-link");
  ASSERT_TRUE(root_->RemoveTree("task")) << "remove";
  // symlink_status looks at the name itself. A plain exists would follow a link left behind and
  // could miss it if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_path_ + "/task")));
  EXPECT_TRUE(outsideUntouched());
  EXPECT_TRUE(fs::exists(root_path_));
}

TEST_P(RootDirTest, RemoveTreeOfALinkedTopRemovesOnlyTheLink) {
  plantLink("task", outside_);
  ASSERT_TRUE(root_->RemoveTree("task"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_path_ + "/task")));
  EXPECT_TRUE(outsideUntouched());
}

TEST_P(RootDirTest, RemoveTreeBelowALinkedParentIsRefused) {
  plantLink("task/sub", outside_);
  // A link as the target may be removed, but a link on the way to it may not be passed, even
  // though the file exists behind it.
  auto st = root_->RemoveTree("task/sub/keep.txt");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsPathEscape(st.error())) << st.error().Message();
  EXPECT_TRUE(outsideUntouched());
}

TEST_P(RootDirTest, RemoveTreeEdges) {
  EXPECT_TRUE(root_->RemoveTree("missing"));
  // Something already missing counts as removed, also when its parent folders are missing.
  EXPECT_TRUE(root_->RemoveTree("missing/below/x"));
  // The empty path opens the root elsewhere, but removing the root is refused.
  auto self = root_->RemoveTree("");
  ASSERT_FALSE(self);
  EXPECT_TRUE(hasErrno(self.error(), EINVAL));
  EXPECT_FALSE(root_->RemoveTree("../outside"));
  EXPECT_TRUE(outsideUntouched());
  ASSERT_TRUE(root_->RemoveTree("task/a.txt"));  // a single file
  EXPECT_FALSE(fs::exists(root_path_ + "/task/a.txt"));
  EXPECT_TRUE(fs::exists(root_path_ + "/task/sub/b.txt"));
}

TEST_P(RootDirTest, AtomicWriteReplacesWholeFileWithItsMode) {
  ASSERT_TRUE(root_->WriteFileAtomic("meta/new/x.torrent", "first", 0600));
  // The second write has to bring both its content and its mode, so the mode of the file it
  // replaces must not carry over.
  ASSERT_TRUE(root_->WriteFileAtomic("meta/new/x.torrent", "second", 0640));
  EXPECT_EQ(tmp_.Read("root/meta/new/x.torrent"), "second");
  struct stat st;
  ASSERT_EQ(::stat((root_path_ + "/meta/new/x.torrent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((root_path_ + "/meta/new").c_str(), &st), 0);
  // The missing folders were made by the write itself, open to the owner alone whatever mode the
  // file has.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_path_ + "/meta/new"), fs::directory_iterator()), 1);
}

TEST_P(RootDirTest, AtomicWriteIntoASwappedFolderTouchesNothingOutside) {
  plantLink("task/sub", outside_);
  auto st = root_->WriteFileAtomic("task/sub/keep.txt", "overwritten", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsPathEscape(st.error())) << st.error().Message();
  EXPECT_TRUE(outsideUntouched());
  // The same when the link is the very last component: the link is replaced
  // by the new file, its target never written.
  fs::create_symlink(outside_ + "/keep.txt", root_path_ + "/task/last-link");
  ASSERT_TRUE(root_->WriteFileAtomic("task/last-link", "mine", 0600));
  // is_symlink does not follow the name, so this shows that the link is gone and not just that the
  // text can be read through it.
  EXPECT_FALSE(fs::is_symlink(root_path_ + "/task/last-link"));
  EXPECT_TRUE(outsideUntouched());
}

TEST_P(RootDirTest, FailedAtomicWriteLeavesNoTemporaryFile) {
  // A folder where the file should go: the final rename fails.
  auto st = root_->WriteFileAtomic("task/sub", "x", 0600);
  ASSERT_FALSE(st);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_path_ + "/task")) names.push_back(e.path().filename());
  // A directory iterator promises no order, so the names are sorted first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
}

TEST_P(RootDirTest, MakeDirsRenameAndStatStayBeneath) {
  ASSERT_TRUE(root_->MakeDirs("task/new/one", 0755));
  EXPECT_TRUE(fs::is_directory(root_path_ + "/task/new/one"));
  plantLink("task/sub", outside_);
  auto made = root_->MakeDirs("task/sub/evil", 0755);
  ASSERT_FALSE(made);
  EXPECT_TRUE(IsPathEscape(made.error()));

  // Rename without replacing works while the target name is free. The next attempt meets this file
  // and must give EEXIST, and only kReplace then puts "o" in its place.
  EXPECT_TRUE(root_->Rename("task/a.txt", "task/new/a.txt", RenameMode::kNoReplace));
  tmp_.Write("root/task/other.txt", "o");
  auto clash = root_->Rename("task/other.txt", "task/new/a.txt", RenameMode::kNoReplace);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(hasErrno(clash.error(), EEXIST));
  EXPECT_TRUE(root_->Rename("task/other.txt", "task/new/a.txt", RenameMode::kReplace));
  EXPECT_EQ(tmp_.Read("root/task/new/a.txt"), "o");
  EXPECT_FALSE(root_->Rename("task/new/a.txt", "task/sub/a.txt", RenameMode::kReplace));
  EXPECT_TRUE(outsideUntouched());

  fs::create_symlink("/nowhere", root_path_ + "/task/dangling");
  // Each fallback is the opposite of the expected answer, so an error fails the check as well.
  EXPECT_EQ(root_->Exists("task/dangling").value_or(false), true);
  EXPECT_EQ(root_->Exists("task/missing").value_or(true), false);
  EXPECT_EQ(root_->Exists("task/missing/deeper").value_or(true), false);
  auto st = root_->Stat("task/dangling");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  // The file does exist behind the link, so this expects an error and not the answer false.
  EXPECT_FALSE(root_->Exists("task/sub/keep.txt"));  // through the link: refused

  EXPECT_TRUE(root_->RemoveFile("task/dangling"));
  EXPECT_TRUE(root_->RemoveFile("task/dangling"));  // already gone
  // The last argument is the largest size accepted. One byte is over a limit of 0 and exactly fits
  // the limit of 1 below.
  auto big = root_->ReadFile("task/new/a.txt", 0);
  ASSERT_FALSE(big);
  EXPECT_TRUE(hasErrno(big.error(), EFBIG));
  EXPECT_EQ(root_->ReadFile("task/new/a.txt", 1).value_or(""), "o");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RootDirTest,
                         ::testing::Values(BeneathResolver::kAuto, BeneathResolver::kWalk),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must differ.
                           return info.param == BeneathResolver::kAuto ? "Openat2" : "Walk";
                         });

TEST(RootDirOpenTest, RootMayNotBeALinkButMayLieBelowOne) {
  qorv::testing::TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp.path() + "/real/save"));
  fs::create_symlink(tmp.path() + "/real", tmp.path() + "/via");
  fs::create_symlink(tmp.path() + "/real/save", tmp.path() + "/save-link");
  auto linked = RootDir::Open(tmp.path() + "/save-link");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(IsPathEscape(linked.error()));
  // Only the last component of the root's path is held to be no link. Folders above it may be
  // reached through one.
  EXPECT_TRUE(RootDir::Open(tmp.path() + "/via/save"));
  auto made = RootDir::Create(tmp.path() + "/new/a/b", 0755);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->path(), tmp.path() + "/new/a/b");
  // Display joins the root and a relative path as text; "x/y" does not exist here.
  EXPECT_EQ(made->Display("x/y"), tmp.path() + "/new/a/b/x/y");
}

}  // namespace
}  // namespace qorv::torrent
