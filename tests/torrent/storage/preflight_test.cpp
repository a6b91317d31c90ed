// The storage preflight of a save folder.

#include "torrent/storage/preflight.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "downloader/disk_space.h"
#include "support/temp_dir.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

namespace fs = std::filesystem;
using downloader::kDiskSafetyReserveBytes;
using downloader::ScopedVolumeFreeSpace;

// PreflightTaskStorage is run against folders and free-space figures chosen so that it fails at
// one known step: preparing the save root, probing it with a write, or checking the disk space.
// expectFailure compares the error's code and operation with an Expect, which tells apart steps
// that share a code. Free space is faked through ScopedVolumeFreeSpace, so the results do not
// depend on the machine's disk. The remaining checks cover what a run leaves in the folder and the
// form of the probe file's name.
struct Expect {
  std::string_view code;
  std::string_view operation;
};

void expectFailure(const Status& st, Expect want, const std::string& name) {
  // A fatal failure ends this helper but not the calling test, so the later cases still run; name
  // tells which case failed.
  ASSERT_FALSE(st) << name;
  const CodedError* e = CodedErrorOf(st.error());
  ASSERT_NE(e, nullptr) << name;
  EXPECT_EQ(e->code, want.code) << name << ": " << st.error().Message();
  EXPECT_EQ(e->operation, want.operation) << name;
}

// A folder that exists and refuses new files: read-only for a normal user,
// a sysfs folder for root (permission bits do not bind root).
std::string unwritableFolder(const qorv::testing::TempDir& dir) {
  // Returns an empty string when root has no such folder to use, and the caller then leaves out
  // the cases that need one.
  if (::geteuid() == 0) return fs::is_directory("/sys/kernel") ? "/sys/kernel" : "";
  fs::create_directory(dir.File("ro"));
  ::chmod(dir.File("ro").c_str(), 0555);
  return dir.File("ro");
}

TEST(PreflightTest, FailsAtTheRightStep) {
  qorv::testing::TempDir dir;
  dir.Write("file", "x");
  fs::create_directory(dir.File("real"));
  fs::create_directory_symlink(dir.File("real"), dir.File("link"));
  // Reports 1 TiB free, so the space check cannot be what fails in the cases below.
  ScopedVolumeFreeSpace plenty([](const std::string&) -> Result<int64_t> { return int64_t{1} << 40; });
  const std::string unwritable = unwritableFolder(dir);

  expectFailure(PreflightTaskStorage("   ", 0), {kErrInvalidPath, "prepare_bt_save_root"}, "blank");
  EXPECT_EQ(CodedErrorOf(PreflightTaskStorage(" ", 0).error())->Message(), "保存目录不能为空");
  // A folder that cannot be created (its parent is a file).
  expectFailure(PreflightTaskStorage(dir.File("file/sub"), 0), {kErrInvalidPath, "prepare_bt_save_root"}, "under a file");
  // The link points at a real folder, which would pass if the link were followed. The root itself
  // must be a folder.
  expectFailure(PreflightTaskStorage(dir.File("link"), 0), {kErrInvalidPath, "prepare_bt_save_root"}, "a link");
  EXPECT_EQ(CodedErrorOf(PreflightTaskStorage(dir.File("link"), 0).error())->Message(),
            "任务数据根目录不是普通目录: " + dir.File("link"));
  if (!unwritable.empty()) {
    // The same read-only folder fails at two different steps. A missing child cannot be created,
    // which is a path error from preparing the root; the folder itself exists, so it gets as far
    // as the write probe and fails there as a storage error.
    expectFailure(PreflightTaskStorage(unwritable + "/missing", 0), {kErrInvalidPath, "prepare_bt_save_root"},
                  "missing inside read-only");
    expectFailure(PreflightTaskStorage(unwritable, 0), {kErrStorage, "probe_bt_save_root"}, "not writable");
  }
  // Neither "new" nor "save" exists yet, so success also shows that missing parents are created.
  EXPECT_TRUE(PreflightTaskStorage(dir.File("new/save"), 1 << 20));
  EXPECT_TRUE(fs::is_directory(dir.File("new/save")));
}

TEST(PreflightTest, NeedsTheBytesPlusTheReserve) {
  qorv::testing::TempDir dir;
  struct Case {
    int64_t free;
    int64_t bytes;
    bool ok;
  };
  // Free space must be at least the reserve plus the requested bytes: for 100 bytes, reserve + 99
  // fails and reserve + 100 passes. A request of -5 counts as 0; added as it stands, it would let
  // reserve - 1 through.
  for (const Case c : {Case{kDiskSafetyReserveBytes - 1, 0, false}, Case{kDiskSafetyReserveBytes - 1, -5, false},
                       Case{kDiskSafetyReserveBytes, 0, true}, Case{kDiskSafetyReserveBytes + 99, 100, false},
                       Case{kDiskSafetyReserveBytes + 100, 100, true}}) {
    // Lives for one round of the loop, so each case sees its own figure.
    ScopedVolumeFreeSpace fake([free = c.free](const std::string&) -> Result<int64_t> { return free; });
    auto st = PreflightTaskStorage(dir.path(), c.bytes);
    if (c.ok) {
      EXPECT_TRUE(st) << c.free << "/" << c.bytes << ": " << st.error().Message();
    } else {
      expectFailure(st, {kErrStorage, "check_bt_disk_space"}, std::to_string(c.free));
      EXPECT_TRUE(downloader::IsDiskSpaceError(st.error()));
      EXPECT_EQ(CodedErrorOf(st.error())->path, dir.path());
    }
  }
  // All five runs, passed and refused, used this folder, and no probe file may remain in it.
  for (const auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(PreflightTest, ProbeNamesAreRandomHex) {
  auto a = NewStorageWriteProbeName();
  auto b = NewStorageWriteProbeName();
  // Both results must hold a name before they are dereferenced below.
  ASSERT_TRUE(a && b);
  // The whole name has to match: the fixed prefix and then exactly 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(\.qorv-write-probe-[0-9a-f]{32})"))) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qorv::torrent
