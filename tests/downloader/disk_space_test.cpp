#include "downloader/disk_space.h"

#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "downloader/test_sizes.h"

namespace qorv::downloader {
namespace {

using testutil::kMiB;

constexpr int64_t kReserve = kDiskSafetyReserveBytes;

// Reports `free` bytes for every volume and remembers the folder asked for.
class FakeVolume {
 public:
  explicit FakeVolume(int64_t free)
      : scope_([this](const std::string& dir) -> Result<int64_t> {
          std::lock_guard lock(mu_);
          last_dir_ = dir;
          return free_;
        }),
        free_(free) {}
  std::string LastDir() {
    std::lock_guard lock(mu_);
    return last_dir_;
  }

 private:
  ScopedVolumeFreeSpace scope_;
  std::mutex mu_;
  int64_t free_;
  std::string last_dir_;
};

TEST(FormatBytesTest, UsesPowersOf1024) {
  const std::pair<int64_t, const char*> cases[] = {
      {-1, "未知"},         {0, "0 B"},          {1023, "1023 B"},
      {1024, "1.0 KB"},     {1536, "1.5 KB"},    {kReserve, "64.0 MB"},
      {int64_t{1} << 40, "1.0 TB"}, {std::numeric_limits<int64_t>::max(), "8.0 EB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(formatBytes(n), want) << n;
}

TEST(DiskSpaceTest, ChecksPassExactlyAtTheirLimit) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    int64_t free;
    std::function<Status()> check;
    bool pass;
  };
  const int64_t kNeed = 10 * kMiB;
  const std::vector<Case> cases = {
      {"exact", kNeed, [&] { return EnsureAvailableDiskSpace(dir.path(), kNeed); }, true},
      {"one_short", kNeed - 1, [&] { return EnsureAvailableDiskSpace(dir.path(), kNeed); }, false},
      {"negative_needs_nothing", 0, [&] { return EnsureAvailableDiskSpace(dir.path(), -5); }, true},
      {"reserve_exact", kNeed + kReserve, [&] { return EnsureAvailableDiskSpaceWithReserve(dir.path(), kNeed); }, true},
      {"reserve_one_short", kNeed + kReserve - 1,
       [&] { return EnsureAvailableDiskSpaceWithReserve(dir.path(), kNeed); }, false},
      {"reserve_near_max_never_fits", std::numeric_limits<int64_t>::max(),
       [&] { return EnsureAvailableDiskSpaceWithReserve(dir.path(), std::numeric_limits<int64_t>::max() - 10); },
       false},
      {"safety_reserve_exact", kReserve, [&] { return EnsureDiskSafetyReserve(dir.path()); }, true},
      {"safety_reserve_one_short", kReserve - 1, [&] { return EnsureDiskSafetyReserve(dir.path()); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeVolume volume(tc.free);
    auto st = tc.check();
    EXPECT_EQ(st.has_value(), tc.pass);
    if (!tc.pass) {
      EXPECT_TRUE(st.error().Is(ErrInsufficientDiskSpace));
      ASSERT_NE(st.error().As<DiskSpaceError>(), nullptr);
      EXPECT_EQ(st.error().As<DiskSpaceError>()->AvailableBytes, tc.free);
    }
  }
}

TEST(DiskSpaceTest, MessagesStateFreeAndNeededSpace) {
  auto text = [](DiskSpaceError e) { return MakeDiskSpaceError(std::move(e)).Message(); };
  DiskSpaceError reserve{"/d", 10 * kMiB, kMiB, kReserve, true, Error()};
  EXPECT_EQ(text(reserve), "磁盘空间不足: /d 可用空间 1.0 MB，预计还需要 74.0 MB（含 64.0 MB 安全余量），请清理磁盘或更换保存目录");
  DiskSpaceError plain{"/d", 10 * kMiB, kMiB, 0, false, Error()};
  EXPECT_EQ(text(plain), "磁盘空间不足: /d 可用空间 1.0 MB，预计还需要 10.0 MB，请清理磁盘或更换保存目录");
  DiskSpaceError only_reserve{"/d", 0, kReserve - 1, kReserve, true, Error()};
  EXPECT_EQ(text(only_reserve), "磁盘空间不足: /d 可用空间 64.0 MB，低于 64.0 MB 安全余量，请清理磁盘或更换保存目录");
  DiskSpaceError unknown{"", 0, -1, kReserve, false, Error()};
  EXPECT_EQ(text(unknown), "磁盘空间不足: 目标磁盘 无法继续写入，请清理磁盘或更换保存目录");
}

TEST(DiskSpaceTest, ProbeMeasuresTheNearestExistingFolder) {
  testing::TempDir dir;
  dir.Write("file.bin", "x");
  FakeVolume volume(kReserve);
  ASSERT_TRUE(EnsureDiskSafetyReserve(dir.path() + "/not/yet/there"));
  EXPECT_EQ(volume.LastDir(), dir.path());
  ASSERT_TRUE(EnsureDiskSafetyReserve(dir.path() + "/./file.bin"));
  EXPECT_EQ(volume.LastDir(), dir.path());

  auto st = EnsureAvailableDiskSpace("", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "检查磁盘空间失败: 路径不能为空");
  EXPECT_FALSE(st.error().Is(ErrInsufficientDiskSpace));
}

TEST(DiskSpaceTest, RealVolumeReportsFreeSpace) {
  testing::TempDir dir;
  auto free = AvailableDiskSpace(dir.path() + "/missing.bin");
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_GT(*free, 0);
}

TEST(DiskSpaceTest, TaskNeedsItsRemainingBytesOrOnlyTheReserve) {
  testing::TempDir dir;
  TaskPtr t = NewDownloadTask("t", "u", dir.File("a.bin"));
  t->TotalSize = 100 * kMiB;
  t->Downloaded = 40 * kMiB;
  EXPECT_EQ(RemainingTaskBytes(t.get()), 60 * kMiB);
  {
    FakeVolume volume(60 * kMiB + kReserve - 1);
    auto st = EnsureTaskDiskSpace(t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().As<DiskSpaceError>()->RequiredBytes, 60 * kMiB);
    EXPECT_EQ(volume.LastDir(), dir.path());
  }
  t->ContentEncoding = "gzip";
  EXPECT_EQ(RemainingTaskBytes(t.get()), 0);
  t->ContentEncoding.clear();
  t->TotalSize = 0;
  EXPECT_EQ(RemainingTaskBytes(t.get()), 0);
  t->TotalSize = 10;
  t->Downloaded = -5;
  EXPECT_EQ(RemainingTaskBytes(t.get()), 10);
  EXPECT_EQ(RemainingTaskBytes(nullptr), 0);
  FakeVolume volume(kReserve);
  t->TotalSize = 0;
  EXPECT_TRUE(EnsureTaskDiskSpace(t));
  EXPECT_TRUE(EnsureTaskDiskSpace(TaskPtr()));
}

TEST(DiskSpaceTest, FullDiskWriteBecomesTypedErrorKeepingTheSystemCode) {
  testing::TempDir dir;
  FakeVolume volume(4096);
  const Error enospc = Error::FromErrno(ENOSPC, "write " + dir.File("a.bin"));
  Error err = NormalizeDiskSpaceError(dir.File("a.bin"), enospc);
  EXPECT_TRUE(err.Is(ErrInsufficientDiskSpace));
  EXPECT_TRUE(err.HasSystemCode(std::error_code(ENOSPC, std::system_category())));
  EXPECT_TRUE(err.Is(enospc));
  const DiskSpaceError* payload = err.As<DiskSpaceError>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Cause, enospc);
  EXPECT_EQ(payload->AvailableBytes, 4096);
  EXPECT_EQ(payload->ReserveBytes, kReserve);
  EXPECT_FALSE(payload->IsSafetyReserve);
  EXPECT_EQ(err.Message(), "磁盘空间不足: " + dir.File("a.bin") + " 可用空间 4.0 KB，低于 64.0 MB 安全余量，请清理磁盘或更换保存目录");
  // Normalising twice, or a wrapped form, changes nothing.
  EXPECT_EQ(NormalizeDiskSpaceError(dir.File("a.bin"), err), err);
  Error wrapped = Wrapf("写入文件失败: {}", err);
  EXPECT_EQ(NormalizeDiskSpaceError(dir.File("a.bin"), wrapped), wrapped);
}

// The system's code decides, in whatever language its text was written;
// a text alone decides nothing.
TEST(DiskSpaceTest, RecognisesAFullDiskByCodeWhateverTheText) {
  struct Case {
    const char* name;
    Error err;
    bool full;
  };
  const std::vector<Case> cases = {
      {"ENOSPC", Error::FromErrno(ENOSPC, "write x"), true},
      {"EDQUOT", Error::FromErrno(EDQUOT), true},
      {"ENOSPC in Chinese", Error::FromCode(std::error_code(ENOSPC, std::system_category()), "write x: 设备上没有空间"), true},
      {"EDQUOT in German", Error::FromCode(std::error_code(EDQUOT, std::system_category()), "write x: Plattenkontingent überschritten"), true},
      {"generic ENOSPC", Error::FromCode(std::make_error_code(std::errc::no_space_on_device), "x"), true},
      {"wrapped in a join", Wrapf("关闭文件失败: {}", Error::Join({Error::FromErrno(EIO), Error::FromErrno(EDQUOT)})), true},
      {"refused check", Wrapf("开始下载失败: {}", MakeDiskSpaceError(DiskSpaceError{.Path = "/x", .AvailableBytes = 1})), true},
      {"EIO", Error::FromErrno(EIO), false},
      {"none", Error(), false},
      {"English text without a code", Error::New("write x: NO SPACE LEFT ON DEVICE"), false},
      {"quota text without a code", Error::New("Disc Quota Exceeded"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDiskSpaceError(c.err), c.full) << c.name;
  const Error quota = Error::FromCode(std::error_code(EDQUOT, std::system_category()), "写入失败: 超出磁盘配额");
  Error normalised = NormalizeDiskSpaceError("/x", quota);
  EXPECT_EQ(normalised.Code(), ErrorCode::kDiskFull);
  ASSERT_NE(normalised.As<DiskSpaceError>(), nullptr);
  EXPECT_EQ(normalised.As<DiskSpaceError>()->Cause, quota);
  const Error io = Error::FromErrno(EIO, "write");
  EXPECT_EQ(NormalizeDiskSpaceError("/x", io), io);
  EXPECT_FALSE(NormalizeDiskSpaceError("/x", Error()).valid());
  // An unknown path still gives the typed error, with free space unknown.
  EXPECT_EQ(NormalizeDiskSpaceError("", Error::FromErrno(ENOSPC)).As<DiskSpaceError>()->AvailableBytes, -1);
}

}  // namespace
}  // namespace qorv::downloader
