#include "manager/download_manager.h"

#include <chrono>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "stop_ops_fixture.h"

namespace qorv::manager {
namespace {

using downloader::TaskStatus;
using testing::StopOpsTest;
using Clock = std::chrono::steady_clock;

class TaskDeleteTest : public StopOpsTest {};

TEST_F(TaskDeleteTest, RemovesTheRecordAndTheFileOnlyWhenAsked) {
  struct Case {
    bool delete_file;
    bool file_present;
  };
  const Case cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  const std::string content = "partial bytes";
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("d{}", n++);
    SCOPED_TRACE(id);
    auto t = Add(id, TaskStatus::kPaused, "", c.file_present ? &content : nullptr);
    ASSERT_TRUE(m_->SaveTasks());
    ASSERT_TRUE(Stored().contains(id));
    LogCapture logs;
    ASSERT_TRUE(m_->DeleteTask(id, c.delete_file));
    EXPECT_EQ(Peer().Task(id), nullptr);
    EXPECT_FALSE(Stored().contains(id));
    EXPECT_EQ(PathExists(t->Path), c.file_present && !c.delete_file);
    EXPECT_EQ(logs.Contains("[DeleteTask] 已删除文件: " + t->Path), c.delete_file);
  }
  EXPECT_TRUE(m_->DeleteTask("unknown", true));
}

TEST_F(TaskDeleteTest, WaitsForTheWorkerToStopBeforeRemovingTheFile) {
  const std::string content = "partial";
  auto t = Add("run", TaskStatus::kDownloading, "", &content);
  // The worker's last flush lands after the cancel; the delete must come after it.
  const std::string path = t->Path;
  Obedient("run", std::chrono::milliseconds(300), [path] { ASSERT_TRUE(WriteFileAtomic(path, "late flush")); });
  auto start = Clock::now();
  ASSERT_TRUE(m_->DeleteTask("run", true));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(Peer().Task("run"), nullptr);
}

TEST_F(TaskDeleteTest, AWorkerThatDoesNotStopInTimeKeepsTheTaskPaused) {
  Peer().SetWorkerStopTimeout(std::chrono::milliseconds(300));
  const std::string content = "partial";
  auto t = Add("slow", TaskStatus::kDownloading, "", &content);
  auto w = Stubborn("slow");
  auto start = Clock::now();
  auto st = m_->DeleteTask("slow", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "等待任务停止超时，未删除任务；请稍后重试");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(w.cancels->load(), 1);
  EXPECT_EQ(StatusOfTask("slow"), "paused");
  EXPECT_TRUE(PathExists(t->Path));

  // Once the worker has ended, the same delete goes through.
  Peer().FinishWorker("slow", w.ticket);
  ASSERT_TRUE(m_->DeleteTask("slow", true));
  EXPECT_FALSE(PathExists(t->Path));
  EXPECT_EQ(Peer().Task("slow"), nullptr);
}

TEST_F(TaskDeleteTest, AFileThatCannotBeRemovedKeepsTheTask) {
  // The task's path has become a folder with the user's files in it: it is
  // never deleted with the task.
  const std::string folder = dir_.File("now-a-folder");
  ASSERT_TRUE(MakeDirs(folder));
  ASSERT_TRUE(WriteFileAtomic(JoinPath(folder, "keep.txt"), "mine"));
  Add("f", TaskStatus::kPaused, folder);
  LogCapture logs;
  auto start = Clock::now();
  auto st = m_->DeleteTask("f", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("任务未移除，删除文件失败: ")) << st.error().Message();
  // Ten attempts, 200 ms apart.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_TRUE(logs.Contains("[DeleteTask] 删除文件失败: "));
  EXPECT_NE(Peer().Task("f"), nullptr);
  EXPECT_TRUE(PathExists(JoinPath(folder, "keep.txt")));
}

TEST_F(TaskDeleteTest, ARecordThatCannotBeRemovedStaysInTheMap) {
  // No database (its path is taken by a folder), so deletes rewrite the
  // JSON list; a folder in the list's place makes that fail.
  (void)m_->Shutdown();
  m_.reset();
  Open([](const std::string& dir) {
    const std::string db = JoinPath(dir, kTaskStoreFileName);
    ::unlink(db.c_str());
    ASSERT_TRUE(MakeDirs(db));
  });
  ASSERT_FALSE(m_->HasTaskDatabase());
  Add("r", TaskStatus::kPaused);
  ASSERT_TRUE(MakeDirs(JoinPath(m_->TasksJSONPath(), "blocker")));
  LogCapture logs;
  auto st = m_->DeleteTask("r", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("删除任务记录失败: ")) << st.error().Message();
  EXPECT_EQ(st.error().Causes().size(), 1u);
  EXPECT_TRUE(logs.Contains("[DeleteTask] 持久化删除失败，已保留任务记录: "));
  EXPECT_NE(Peer().Task("r"), nullptr);
}

}  // namespace
}  // namespace qorv::manager
