// Loading the resume checkpoint when a torrent's storage opens: what is
// trusted, what is discarded (logged, deleted, full verification), and the
// verification that a restored checkpoint may still owe.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "base/logger.h"
#include "task_fixture.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

using testing::TaskRig;
namespace fs = std::filesystem;

// a (selected) | b (skipped, shares a piece with each neighbour) | c (selected)
testing::TorrentRecipe sharedLayout() {
  // 105000 bytes make 7 pieces. b covers 40000 to 60000, so it shares piece 2 with a and piece 3
  // with c and has no piece of its own. All 7 pieces therefore touch a selected file, even when b
  // is skipped.
  testing::TorrentRecipe r;
  r.flavor = testing::Flavor::kV1;
  r.files = {{"a.bin", 40000}, {"b.bin", 20000}, {"c.bin", 45000}};
  return r;
}

Json readJson(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// The temporary stream closes at the end of the statement, so the next open reads the complete
// text.
void writeJson(const std::string& path, const Json& j) { std::ofstream(path, std::ios::trunc) << j.dump(); }

// Downloads the selected pieces (all of them, or those of `only`) and
// closes cleanly, leaving a checkpoint.
void downloadAndClose(TaskRig& rig, const std::vector<int>* only = nullptr) {
  // This storage ends with the function, so a later open can learn about the download only from
  // the disk.
  auto storage = rig.NewStorage();
  auto store = storage->Open(Context::Background(), &rig.info());
  ASSERT_TRUE(store) << store.error().Message();
  if (only) {
    rig.Download(**store, *only);
  } else {
    rig.DownloadAll(**store);
  }
  // The checkpoint is expected after a clean Close, and the tests below edit the file it leaves.
  ASSERT_TRUE(storage->Close());
  ASSERT_TRUE(fs::exists(rig.ResumePath()));
}

// Keeps the storage alive beside its store while a test inspects both; the store, declared last,
// is released first.
struct ResumeOpened {
  std::unique_ptr<TaskStorage> storage;
  std::shared_ptr<PieceStore> store;
};

// Builds a new storage over the same rig, as after a restart. It returns a value and so cannot use
// ASSERT: a failed open is recorded and store stays null.
ResumeOpened openAgain(TaskRig& rig) {
  ResumeOpened o;
  o.storage = rig.NewStorage();
  auto store = o.storage->Open(Context::Background(), &rig.info());
  EXPECT_TRUE(store) << store.error().Message();
  if (store) o.store = *store;
  return o;
}

// Each case damages one thing between a clean close and a reopen. The open must still succeed, but
// with the checkpoint deleted, no piece complete and the selected files back out of their final
// form.
TEST(ResumeOpenTest, UnusableCheckpointsAreLoggedDeletedAndVerifiedInFull) {
  struct Case {
    const char* name;
    std::function<void(TaskRig&, Json&)> change;  // edits the checkpoint or the disk
    std::string log;                               // the line's expected fragment
  };
  // The two prefixes separate a checkpoint that decodes but disagrees with the task, the layout or
  // the disk from one that cannot be read or decoded at all.
  const std::string changed = "[BT Resume] 文件状态已变化，回退完整校验: task=task-1 err=";
  const std::string unusable = "[BT Resume] 忽略不可用缓存: task=task-1 err=";
  // The 7 pieces need a one-byte bitmap, the length that the two bitmap cases miss by one in
  // either direction.
  const std::vector<Case> cases = {
      {"version 1", [](TaskRig&, Json& j) { j["version"] = 1; }, changed + "resume 缓存身份与当前任务不一致"},
      {"version 5", [](TaskRig&, Json& j) { j["version"] = 5; }, changed + "resume 缓存身份与当前任务不一致"},
      {"another task", [](TaskRig&, Json& j) { j["task_id"] = "task-2"; }, changed + "resume 缓存身份与当前任务不一致"},
      {"task id in another case", [](TaskRig&, Json& j) { j["task_id"] = "TASK-1"; },
       changed + "resume 缓存身份与当前任务不一致"},
      {"piece count", [](TaskRig&, Json& j) { j["piece_count"] = j["piece_count"].get<int>() + 1; },
       changed + "resume 缓存身份与当前任务不一致"},
      {"bitmap a byte short", [](TaskRig&, Json& j) { j["completed"] = ""; }, changed + "断点续传分片位图长度无效"},
      {"bitmap a byte long", [](TaskRig&, Json& j) { j["completed"] = "//8="; }, changed + "断点续传分片位图长度无效"},
      {"file touched",
       [](TaskRig& rig, Json&) {
         // Only the time moves; the size still matches, so the modification time alone must be
         // enough to reject the record.
         fs::last_write_time(rig.FinalPath(0), fs::last_write_time(rig.FinalPath(0)) + std::chrono::seconds(5));
       },
       changed + "文件状态不匹配: content/a.bin"},
      {"file skipped since", [](TaskRig& rig, Json&) { rig.task().Files[2].Priority = "skip"; },
       changed + "文件状态不匹配: content/c.bin"},
      {"no boundary bytes", [](TaskRig&, Json& j) { j.erase("boundaries"); },
       changed + "resume 共享 Piece 边界数量 0 与当前布局 2 不一致"},
      {"complete piece of a missing file",
       [](TaskRig& rig, Json& j) {
         // The file is removed and also recorded as missing, so the record agrees with the disk.
         // What remains wrong is that pieces of a missing file are marked complete.
         fs::remove(rig.FinalPath(0));
         j["files"][0] = Json{{"relative_path", "content/a.bin"}, {"kind", "missing"}, {"size", 0}, {"modified_unix_nano", 0}};
       },
       changed + "resume 完成位与文件状态不一致: content/a.bin"},
      {"not json", [](TaskRig& rig, Json& j) { j = "garbage"; }, unusable},
      {"above 16 MiB", [](TaskRig& rig, Json& j) { j = std::string(16777217, ' '); }, unusable + "resume 缓存超过 16777216 字节"},
  };
  for (const Case& c : cases) {
    // Skipping b makes pieces 2 and 3 depend on saved boundary bytes, the two entries that the
    // case without boundaries lacks.
    TaskRig rig(sharedLayout(), {"normal", "skip", "normal"});
    downloadAndClose(rig);
    Json j = readJson(rig.ResumePath());
    c.change(rig, j);
    // A string stands for raw file content. Passing it through writeJson would quote it and turn
    // the garbage into valid JSON.
    if (j.is_string()) {
      std::ofstream(rig.ResumePath(), std::ios::trunc) << j.get<std::string>();
    } else {
      writeJson(rig.ResumePath(), j);
    }
    LogCapture log;
    ResumeOpened o = openAgain(rig);
    ASSERT_TRUE(o.store) << c.name;
    EXPECT_TRUE(log.Contains(c.log)) << c.name << ": " << (log.Lines().empty() ? "" : log.Lines().back());
    EXPECT_FALSE(fs::exists(rig.ResumePath())) << c.name;
    // No skip reason means that the engine has to verify everything.
    EXPECT_EQ(o.storage->InitialVerificationSkipReason(), SkipReason::kNone) << c.name;
    auto have = o.store->CompletedPieces();
    EXPECT_TRUE(std::none_of(have.begin(), have.end(), [](bool b) { return b; })) << c.name;
    EXPECT_FALSE(fs::exists(rig.FinalPath(0))) << c.name << ": final files are demoted";
  }
}

// Hashes are compared without regard to case, unlike the task id, where TASK-1 is refused for
// task-1.
TEST(ResumeOpenTest, HashesDifferingInCaseAreTheSameTask) {
  TaskRig rig(sharedLayout(), {"normal", "skip", "normal"});
  downloadAndClose(rig);
  Json j = readJson(rig.ResumePath());
  std::string upper = j["info_hash_v1"];
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  j["info_hash_v1"] = upper;
  writeJson(rig.ResumePath(), j);
  ResumeOpened o = openAgain(rig);
  EXPECT_EQ(o.storage->InitialVerificationSkipReason(), SkipReason::kTrustedResume);
  // The shared pieces stay complete: their skipped bytes came back.
  EXPECT_EQ(testing::ReadPiece(*o.store, 2), rig.PieceBytes(2));
  EXPECT_EQ(testing::ReadPiece(*o.store, 3), rig.PieceBytes(3));
}

// A bad checkpoint normally costs only a full verification. One that cannot be deleted fails the
// open, since it would otherwise stay behind for the next one.
TEST(ResumeOpenTest, UnremovableCheckpointFailsTheOpen) {
  TaskRig rig(sharedLayout());
  fs::create_directories(rig.ResumePath() + "/x");  // a folder: unreadable and not removable as a file
  auto storage = rig.NewStorage();
  auto store = storage->Open(Context::Background(), &rig.info());
  ASSERT_FALSE(store);
  const CodedError* e = CodedErrorOf(store.error());
  EXPECT_EQ(e->code, kErrStorage);
  EXPECT_EQ(e->operation, "discard_invalid_bt_resume_state");
  EXPECT_EQ(e->path, rig.ResumePath());
}

TEST(ResumeOpenTest, PartialCheckpointServesOneOpen) {
  TaskRig rig(sharedLayout(), {"normal", "skip", "normal"});
  // Pieces 0 and 1 lie wholly inside a, which also needs piece 2, so a stays a .part.
  const std::vector<int> first = {0, 1};
  downloadAndClose(rig, &first);
  ResumeOpened o = openAgain(rig);
  EXPECT_EQ(o.storage->InitialVerificationSkipReason(), SkipReason::kTrustedResume);
  // The download goes on after this open, so the old checkpoint must not outlive it and describe
  // files that have since changed.
  EXPECT_FALSE(fs::exists(rig.ResumePath()));  // consumed
  EXPECT_TRUE(o.store->CompletedPieces()[1]);
  EXPECT_TRUE(fs::exists(rig.FinalPath(0) + ".part"));
  ASSERT_TRUE(o.storage->Close());
  EXPECT_TRUE(fs::exists(rig.ResumePath()));  // written again by the clean close
}

TEST(ResumeOpenTest, ShortPartBehindACompletePieceIsNotTrusted) {
  TaskRig rig(sharedLayout(), {"normal", "skip", "normal"});
  const std::vector<int> first = {0, 1};
  downloadAndClose(rig, &first);
  const std::string part = rig.FinalPath(0) + ".part";
  fs::resize_file(part, 20000);  // piece 1 ends at 32768
  Json j = readJson(rig.ResumePath());
  struct stat st {};
  ::stat(part.c_str(), &st);
  // The record is changed to the new size and time so that it matches the disk. The check that
  // compares the two then passes, and only the coverage of the complete pieces can reject it.
  j["files"][0]["size"] = 20000;
  // The seconds are widened to 64 bits before the multiplication, because nanoseconds since 1970
  // do not fit in 32 bits.
  j["files"][0]["modified_unix_nano"] = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  writeJson(rig.ResumePath(), j);
  LogCapture log;
  ResumeOpened o = openAgain(rig);
  EXPECT_TRUE(log.Contains("resume 完成位与文件状态不一致: content/a.bin"));
  EXPECT_EQ(o.storage->InitialVerificationSkipReason(), SkipReason::kNone);
}

// Versions 2 and 3 are accepted without boundary bytes, while the same gap in a version 4
// checkpoint gets it discarded.
TEST(ResumeOpenTest, OlderVersionsOweAVerificationForSharedPieces) {
  for (int version : {2, 3}) {
    TaskRig rig(sharedLayout(), {"normal", "skip", "normal"});
    downloadAndClose(rig);
    Json j = readJson(rig.ResumePath());
    j["version"] = version;
    j.erase("boundaries");
    writeJson(rig.ResumePath(), j);
    ResumeOpened o = openAgain(rig);
    // Without boundary bytes the shared pieces lose their completion, so a
    // verification is owed.
    EXPECT_EQ(o.storage->InitialVerificationSkipReason(), SkipReason::kNone) << version;
    EXPECT_TRUE(o.store->VerificationPending());
  }
}

TEST(ResumeOpenTest, OwedVerificationStartsFromNothingAndPromotesAgain) {
  TaskRig rig(sharedLayout(), {"normal", "skip", "normal"});
  downloadAndClose(rig);
  Json j = readJson(rig.ResumePath());
  // Everything else in the checkpoint is valid, so the flag alone has to cancel the trust.
  j["pending_verification"] = true;
  writeJson(rig.ResumePath(), j);
  ResumeOpened o = openAgain(rig);
  ASSERT_EQ(o.storage->InitialVerificationSkipReason(), SkipReason::kNone);
  auto have = o.store->CompletedPieces();
  EXPECT_TRUE(std::none_of(have.begin(), have.end(), [](bool b) { return b; }));
  // Demoting a along with the cleared bits keeps the disk in step with them: a final file has all
  // its pieces complete.
  EXPECT_TRUE(fs::exists(rig.FinalPath(0) + ".part"));
  // The engine's full check: every selected piece passes and is marked.
  for (int p = 0; p < o.store->PieceCount(); ++p) {
    // Both sides are raw hash bytes, not hex. Each of the 7 pieces should match, as the data on
    // disk was never changed.
    if (testing::HashedPiece(*o.store, p) == rig.info().hash_for_piece(lt::piece_index_t(p)).to_string()) {
      ASSERT_TRUE(o.store->MarkComplete(p));
    }
  }
  // Called after the marks, so the checkpoint it leaves records the verified pieces and no longer
  // owes a check.
  ASSERT_TRUE(o.storage->CompleteInitialVerification());
  EXPECT_TRUE(fs::exists(rig.FinalPath(0)));
  EXPECT_TRUE(fs::exists(rig.FinalPath(2)));
  // The key is left out when nothing is owed, not written as false.
  EXPECT_FALSE(readJson(rig.ResumePath()).contains("pending_verification"));
}

// Variant 0 has a metainfo reference of spaces only, which counts as none; variant 1 has neither
// hash. Opening, downloading and closing still work, just without a checkpoint.
TEST(ResumeOpenTest, NoMetainfoReferenceOrHashMeansNoCheckpoint) {
  for (int variant = 0; variant < 2; ++variant) {
    TaskRig rig(sharedLayout());
    if (variant == 0) {
      rig.task().MetainfoRef = "  ";
    } else {
      rig.task().InfoHashV1.clear();
      rig.task().InfoHashV2.clear();
    }
    // Spelled out by hand as the place where a checkpoint for task-1 would otherwise appear.
    const std::string would_be = rig.metainfo_dir() + "/task-1.torrent.resume";
    auto storage = rig.NewStorage();
    auto store = storage->Open(Context::Background(), &rig.info());
    ASSERT_TRUE(store);
    rig.DownloadAll(**store);
    ASSERT_TRUE(storage->Close());
    EXPECT_FALSE(fs::exists(would_be)) << variant;
  }
}

}  // namespace
}  // namespace qorv::torrent
