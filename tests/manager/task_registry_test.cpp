/*
 * Exercises the registry's map of tasks by id together with what is kept in step with it: the
 * taken paths, the ids by URL, the creation order and the tasks put in while running. Tasks enter
 * by Put, InsertNew or PutLoaded and change by Replace, Remove or URLChanged; after such steps the
 * tests query the indices again, so a key left behind or not added shows up. No manager or file is
 * involved, and a FakeClock supplies the time for new ids.
 */
#include "manager/task_registry.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_tasks.h"

namespace qorv::manager {
namespace {

using downloader::TaskPtr;
using downloader::TaskStatus;
using testing::MakeTask;

TaskPtr taskAt(const std::string& id, const std::string& path, const std::string& url) {
  TaskPtr t = MakeTask(id, TaskStatus::kPaused, 1000, 1, 0, path);
  t->URL = url;
  return t;
}

// Paths are compared without regard to case and as a whole, so /D/MOVIE.mkv is taken but
// /d/Movie.MKV.part is not. URLs must match exactly, and several tasks may share one.
TEST(TaskRegistryTest, IndicesFollowEveryChangeOfTheMap) {
  TaskRegistry reg(std::make_shared<FakeClock>());
  TaskPtr a = taskAt("1", "/d/Movie.MKV", "http://h/a");
  TaskPtr b = taskAt("2", "/d/other.bin", "http://h/a");
  reg.Put(a);
  reg.Put(b);

  struct Probe {
    const char* path;
    bool taken;
  };
  for (const auto& p : std::vector<Probe>{{"/d/Movie.MKV", true}, {"/d/movie.mkv", true},
                                          {"/D/MOVIE.mkv", true}, {"/d/Movie.MKV.part", false},
                                          {"/d/other.bin", true}, {"/e/other.bin", false}}) {
    EXPECT_EQ(reg.PathIsTaken(p.path), p.taken) << p.path;
  }
  EXPECT_EQ(reg.IDsWithURL("http://h/a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(reg.IDsWithURL("http://h/A").empty());

  // A URL edit files the task under its new value.
  b->Update([](downloader::DownloadTask& t) { t.URL = "http://h/b"; });
  // The registry does not notice an edit made through Update, so this call has to follow it; until
  // then the task is still filed under the old URL.
  reg.URLChanged(b);
  EXPECT_EQ(reg.IDsWithURL("http://h/a"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(reg.IDsWithURL("http://h/b"), (std::vector<std::string>{"2"}));

  // A replacement re-files; a stale expectation changes nothing.
  TaskPtr fresh = taskAt("1", "/d/Movie.MKV", "http://h/c");
  // The expected record is compared as an object, not by id: this one also has id 1 but is not the
  // one held, so the swap is refused.
  EXPECT_FALSE(reg.Replace(fresh, taskAt("1", "/x", "http://x")));
  ASSERT_TRUE(reg.Replace(a, fresh));
  EXPECT_TRUE(reg.IDsWithURL("http://h/a").empty());
  EXPECT_EQ(reg.IDsWithURL("http://h/c"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(reg.PathIsTaken("/d/movie.mkv"));
  EXPECT_FALSE(reg.Holds(a));
  EXPECT_TRUE(reg.Holds(fresh));

  // Removal: only the expected record, and its keys go with it.
  EXPECT_EQ(reg.Remove("1", a), nullptr);
  EXPECT_EQ(reg.Remove("1", fresh), fresh);
  EXPECT_FALSE(reg.PathIsTaken("/d/movie.mkv"));
  EXPECT_TRUE(reg.IDsWithURL("http://h/c").empty());
  EXPECT_EQ(reg.Size(), 1u);
}

// Looking for a free path and inserting the task must be one step. If two threads could both see
// the same number as free, they would share a path and one of f0 to f399 would be missing at the
// end.
TEST(TaskRegistryTest, ConcurrentCreationsNeverShareAPath) {
  TaskRegistry reg(std::make_shared<FakeClock>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        reg.InsertNew([&](const TaskRegistry::PathTaken& taken) {
          int n = 0;
          while (taken("/d/f" + std::to_string(n))) ++n;
          // NewID is called inside the InsertNew callback, so it must not wait for anything
          // InsertNew holds during that call.
          return taskAt(reg.NewID(), "/d/f" + std::to_string(n), "http://h/");
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 50 tasks. Equal ids would also show here, as a smaller count.
  ASSERT_EQ(reg.Size(), 400u);
  for (int n = 0; n < 400; ++n) EXPECT_TRUE(reg.PathIsTaken("/d/f" + std::to_string(n))) << n;
  EXPECT_FALSE(reg.PathIsTaken("/d/f400"));
}

TEST(TaskRegistryTest, LoadedTasksAreIndexedWhateverTheirOrder) {
  // Ids in order (the database's), then some out of order and a repeated
  // id (a JSON list may hold either); enough for the keys to be made on
  // several threads.
  std::vector<TaskPtr> loaded;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(5000 + i);
    loaded.push_back(taskAt(n, "/d/F" + n, "http://h/" + n));
  }
  loaded.push_back(taskAt("4000", "/d/early", "http://h/early"));
  loaded.push_back(taskAt("5500", "/d/again", "http://h/again"));
  TaskRegistry reg(std::make_shared<FakeClock>());
  reg.Put(taskAt("0001", "/d/before", "http://h/before"));
  // The return value counts the records given, the repeated id included: 1,000 + 2.
  EXPECT_EQ(reg.PutLoaded(std::move(loaded)), 1002);

  // The same number by another sum: 0001, the 1,000 ids in order and 4000. The second 5500 adds no
  // entry.
  EXPECT_EQ(reg.Size(), 1002u);
  std::vector<TaskPtr> all = reg.All();
  // Strictly ascending, so All() is sorted by id and holds no id twice.
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1]->ID, all[i]->ID);
  EXPECT_EQ(all.front()->ID, "0001");
  EXPECT_EQ(all[1]->ID, "4000");
  EXPECT_TRUE(reg.PathIsTaken("/d/f5999"));
  EXPECT_TRUE(reg.PathIsTaken("/d/EARLY"));
  EXPECT_TRUE(reg.PathIsTaken("/d/before"));
  // The repeated id replaced the first record and took its keys away.
  EXPECT_FALSE(reg.PathIsTaken("/d/f5500"));
  EXPECT_TRUE(reg.IDsWithURL("http://h/5500").empty());
  EXPECT_EQ(reg.IDsWithURL("http://h/again"), (std::vector<std::string>{"5500"}));
  EXPECT_EQ(reg.Find("5500")->Path, "/d/again");
  // The indices stay in step with later changes.
  ASSERT_NE(reg.Remove("5001"), nullptr);
  EXPECT_FALSE(reg.PathIsTaken("/d/F5001"));
  EXPECT_TRUE(reg.IDsWithURL("http://h/5001").empty());
}

// With the clock at now, a new id would normally fall below the loaded one at now + 5. The next id
// is one past the largest loaded number, now + 6, so it cannot meet a loaded id later on. An id
// that is not a number, such as old, is loaded without disturbing this.
TEST(TaskRegistryTest, LoadedIdsPushLaterIdsPastThem) {
  auto clock = std::make_shared<FakeClock>();
  TaskRegistry reg(clock);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
  const std::string ahead = std::to_string(now + 5);
  EXPECT_EQ(reg.PutLoaded({taskAt(ahead, "/d/x", "http://h/x"), taskAt("old", "/d/y", "http://h/y")}), 2);
  EXPECT_EQ(reg.NewID(), std::to_string(now + 6));
}


// Path and URL are built from the id, so tasks with different ids do not collide in those indices.
TaskPtr createdAt(const std::string& id, int64_t second, TaskStatus status = TaskStatus::kPaused) {
  TaskPtr t = taskAt(id, "/d/" + id, "http://h/" + id);
  t->CreatedTime = WallTime(std::chrono::seconds(second));
  t->Status = status;
  return t;
}

// The visitor returns true to go on. The id is added before the test, so stop_after 2 ends the
// walk after the second task.
std::vector<std::string> walk(const TaskRegistry& reg, bool newest_first, size_t stop_after = SIZE_MAX) {
  std::vector<std::string> ids;
  reg.VisitInCreationOrder(newest_first, [&](const TaskPtr& t) {
    ids.push_back(t->ID);
    return ids.size() < stop_after;
  });
  return ids;
}

TEST(TaskRegistryTest, CreationOrderFollowsEveryChangeOfTheMap) {
  TaskRegistry reg(std::make_shared<FakeClock>());
  // Creation time first, then id: id order is not creation order.
  reg.Put(createdAt("1", 30));
  reg.Put(createdAt("2", 10));
  reg.Put(createdAt("3", 20));
  reg.Put(createdAt("0", 20));
  // 0 and 3 were both created at 20, so the id decides between them. The newest-first walk is the
  // exact reverse, ties included.
  EXPECT_EQ(walk(reg, false), (std::vector<std::string>{"2", "0", "3", "1"}));
  EXPECT_EQ(walk(reg, true), (std::vector<std::string>{"1", "3", "0", "2"}));
  EXPECT_EQ(walk(reg, false, 2), (std::vector<std::string>{"2", "0"}));
  EXPECT_EQ(walk(reg, true, 1), (std::vector<std::string>{"1"}));

  // A replacement (a reset task is created anew) moves; a removal leaves.
  ASSERT_TRUE(reg.Replace(reg.Find("2"), createdAt("2", 40)));
  ASSERT_NE(reg.Remove("3"), nullptr);
  // Task 2 moved from 10 to 40 and so from first to last; 3 is gone.
  EXPECT_EQ(walk(reg, false), (std::vector<std::string>{"0", "1", "2"}));

  // Loaded tasks in and out of creation order land in place.
  std::vector<TaskPtr> loaded{createdAt("5", 5), createdAt("6", 50), createdAt("7", 25)};
  reg.PutLoaded(std::move(loaded));
  // By creation second: 5, 20, 25, 30, 40, 50.
  EXPECT_EQ(walk(reg, false), (std::vector<std::string>{"5", "0", "7", "1", "2", "6"}));
  EXPECT_EQ(reg.Size(), walk(reg, true).size());
}

// The status a task has when it is put in decides whether it is listed: downloading and merging
// count, paused does not. Replacing a listed task by a queued one takes it off, as does removal.
TEST(TaskRegistryTest, TasksPutInRunningAreListedUntilTheyLeave) {
  TaskRegistry reg(std::make_shared<FakeClock>());
  reg.Put(createdAt("1", 1, TaskStatus::kDownloading));
  reg.Put(createdAt("2", 2, TaskStatus::kPaused));
  reg.Put(createdAt("3", 3, TaskStatus::kMerging));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& t : reg.InsertedRunning()) out.push_back(t->ID);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "3"}));
  ASSERT_TRUE(reg.Replace(reg.Find("1"), createdAt("1", 1, TaskStatus::kQueued)));
  ASSERT_NE(reg.Remove("3"), nullptr);
  EXPECT_TRUE(ids().empty());
}

}  // namespace
}  // namespace qorv::manager
