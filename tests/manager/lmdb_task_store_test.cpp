/*
 * Runs LmdbTaskStore against real files to pin down what it stores, how it repairs or refuses bad
 * records, and what survives a crash or a full disk. Small task writes go to a journal beside the
 * database, and large snapshots go straight into the database; opening or closing the store moves
 * journal records across. Tests therefore close the store before they inspect the database through
 * a raw LmdbEnv, or copy both files while it is open to imitate a crash. The full-disk tests at
 * the end need a small volume and are skipped where none can be made.
 */
#include "manager/lmdb_task_store.h"

#include <sys/stat.h>

#include <atomic>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "downloader/disk_space.h"
#include "manager/lmdb_env.h"
#include "small_volume.h"
#include "support/temp_dir.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using downloader::TaskPtr;
using downloader::TaskStatus;
using testing::MakeTask;

// Writes raw values into a bucket of the store file, as an older or broken
// writer would have left them.
void putRaw(const std::string& path, const char* bucket,
            const std::vector<std::pair<std::string, std::string>>& rows) {
  // This bypasses the store and its journal, so a row can hold text that the store itself would
  // not write. The callers open and close a store on the path beforehand, and the environment is
  // released on return.
  auto env = detail::LmdbEnv::Open(path, 0600, 3);
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_TRUE((*env)->CreateBuckets({kTasksBucket, kChunksBucket, kBTTasksBucket}));
  auto st = (*env)->Update([&](detail::LmdbTxn& txn) -> Status {
    for (const auto& [k, v] : rows) {
      if (auto s = txn.Put(*txn.Bucket(bucket), k, v); !s) return s;
    }
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
}

class LmdbTaskStoreTest : public ::testing::Test {
 protected:
  // Each call opens a new store on the same path, which is how tests reopen the file. The text
  // after << is evaluated when the expectation fails, so error() is not reached on success.
  std::unique_ptr<LmdbTaskStore> Open() {
    auto s = LmdbTaskStore::NewLmdbTaskStore(path_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  qorv::testing::TempDir dir_;
  // Declared after dir_ because its initialiser uses dir_, and members are initialised in
  // declaration order.
  std::string path_ = dir_.File("data/qorv_tasks.db");
};

TEST_F(LmdbTaskStoreTest, CreatesOwnerOnlyFileAndKeepsRecordsAcrossReopen) {
  {
    auto store = Open();
    ASSERT_TRUE(store->SaveTask(MakeTask("2", TaskStatus::kPaused)));
    ASSERT_TRUE(store->SaveTask(MakeTask("10", TaskStatus::kCompleted)));
    ASSERT_TRUE(store->Close());
    // A closed store refuses the write with an error, and the later load must not show task 3.
    EXPECT_FALSE(store->SaveTask(MakeTask("3", TaskStatus::kPaused)));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto store = Open();
  auto tasks = store->LoadAllTasks();
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  // Byte order of the keys, not numeric order.
  EXPECT_EQ((*tasks)[0]->ID, "10");
  EXPECT_EQ((*tasks)[1]->ID, "2");
  EXPECT_EQ((*tasks)[0]->Status, TaskStatus::kCompleted);
}

TEST_F(LmdbTaskStoreTest, StoresTheCompactRecordForm) {
  auto store = Open();
  TaskPtr task = MakeTask("1700000000000000001", TaskStatus::kDownloading, 1000, 2, 100);
  task->Config->Cookie = "sid=1";
  ASSERT_TRUE(store->SaveTask(task));
  // Closing moves the record from the journal into the database, where the raw read below looks
  // for it.
  store.reset();
  std::string value;
  auto env = detail::LmdbEnv::Open(path_, 0600, 3);
  ASSERT_TRUE(env);
  ASSERT_TRUE((*env)->CreateBuckets({kTasksBucket, kChunksBucket, kBTTasksBucket}));
  ASSERT_TRUE((*env)->View([&](detail::LmdbTxn& txn) -> Status {
    auto v = txn.Get(*txn.Bucket(kTasksBucket), task->ID);
    // Copied inside the transaction, because memory that LMDB hands out is valid only while the
    // transaction lasts.
    if (v && *v) value = std::string(**v);
    return Ok();
  }));
  // An exact text match: a change in key order or spacing of the stored JSON fails here, even if
  // it would still decode.
  EXPECT_EQ(value, downloader::ToJson(*downloader::SnapshotTask(task)).dump());
}

TEST_F(LmdbTaskStoreTest, NullTasksAreRefusedOrSkipped) {
  auto store = Open();
  // A single null task is an error, while a null inside a batch is logged and skipped so that the
  // rest is still saved.
  auto st = store->SaveTask(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "保存任务失败: 任务不能为空");

  LogCapture log;
  ASSERT_TRUE(store->SaveAllTasks({nullptr, MakeTask("5", TaskStatus::kPaused)}));
  EXPECT_TRUE(log.Contains("[LmdbTaskStore] 跳过空任务快照"));
  EXPECT_EQ(store->LoadAllTasks()->size(), 1u);
}

TEST_F(LmdbTaskStoreTest, UndecodableRecordIsSkippedAndOthersLoad) {
  { auto store = Open(); }
  // Row 2 is not JSON at all, and row 3 is valid JSON with a string where a number belongs. Both
  // must be logged by id without stopping the load of row 1.
  putRaw(path_, kTasksBucket,
         {{"1", R"({"id":"1","url":"u","status":"paused"})"},
          {"2", "{not json"},
          {"3", R"({"id":"3","total_size":"big"})"}});
  LogCapture log;
  auto store = Open();
  auto tasks = store->LoadAllTasks();
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0]->ID, "1");
  EXPECT_TRUE(log.Contains("[LmdbTaskStore] 反序列化任务 2 失败"));
  EXPECT_TRUE(log.Contains("[LmdbTaskStore] 反序列化任务 3 失败"));
}

TEST_F(LmdbTaskStoreTest, DeleteTaskClearsOnlyItsOwnChunkKeys) {
  auto store = Open();
  ASSERT_TRUE(store->SaveTask(MakeTask("12", TaskStatus::kPaused)));
  // The indexes 0 and 7 leave a gap, so deletion cannot rely on counting up from zero until a key
  // is absent.
  downloader::Chunk c0(0, 0, 9), c7(7, 10, 19), other(0, 0, 9);
  ASSERT_TRUE(store->SaveChunkProgress("12", c0));
  ASSERT_TRUE(store->SaveChunkProgress("12", c7));
  // "12" is a prefix of "123", so a delete that matched on the bare id would also take this chunk.
  ASSERT_TRUE(store->SaveChunkProgress("123", other));
  EXPECT_EQ(store->LoadChunksForTask("12")->size(), 2u);

  ASSERT_TRUE(store->DeleteTask("12"));
  // Deleting an unknown id counts as success.
  ASSERT_TRUE(store->DeleteTask("does-not-exist"));
  EXPECT_TRUE(store->LoadAllTasks()->empty());
  EXPECT_TRUE(store->LoadChunksForTask("12")->empty());
  EXPECT_EQ(store->LoadChunksForTask("123")->size(), 1u);
}

TEST_F(LmdbTaskStoreTest, MigratesAnOldTaskListOnce) {
  auto store = Open();
  const std::string list = dir_.File("tasks.json");
  struct Case {
    const char* name;
    const char* content;  // null: no file
    size_t tasks_after;
    bool renamed;
  };
  // The cases share one store and run in order. The one that imports records must come last, since
  // its two tasks stay in the store and would spoil the zero counts of the others. Its null entry
  // is skipped, so three entries give two tasks.
  const Case cases[] = {
      {"no file", nullptr, 0, false},
      {"empty list", "[]", 0, false},
      {"records", R"([{"id":"7","url":"u"},null,{"id":"8","url":"v"}])", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(list.c_str());
    if (c.content) dir_.Write("tasks.json", c.content);
    ASSERT_TRUE(store->MigrateFromJSON(list));
    EXPECT_EQ(store->LoadAllTasks()->size(), c.tasks_after);
    EXPECT_EQ(PathExists(list + ".migrated.bak"), c.renamed);
    // A list that yielded no tasks stays where it was; an imported one exists only under its
    // backup name, so the next start does not import it again.
    EXPECT_EQ(PathExists(list), c.content != nullptr && !c.renamed);
  }
  dir_.Write("tasks.json", "{broken");
  auto st = store->MigrateFromJSON(list);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("解析 JSON 数据失败: "));
  // A list that cannot be parsed is neither renamed nor removed, so its contents are still there
  // after the error.
  EXPECT_TRUE(PathExists(list));
}

TEST_F(LmdbTaskStoreTest, GrowsTheMapInsteadOfFailingWhenFull) {
  // A map of a few pages fills after a handful of records.
  auto opened = LmdbTaskStore::NewLmdbTaskStoreWithMapSize(path_, 64 * 1024);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::vector<TaskPtr> tasks;
  // 65,536 bytes shared by 2000 records is about 32 bytes each, less than one record with eight
  // chunks needs, so the map has to grow during this single save.
  for (int i = 0; i < 2000; ++i) {
    tasks.push_back(MakeTask(std::to_string(1000000 + i), TaskStatus::kPaused, 1 << 20, 8, 10));
  }
  auto st = (*opened)->SaveAllTasks(tasks);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ((*opened)->LoadAllTasks()->size(), tasks.size());
}

TEST_F(LmdbTaskStoreTest, LoadFilterSeesEachTaskOnceAndTheKeptOnesStayInKeyOrder) {
  // Enough records for the decode to run on several threads.
  auto store = Open();
  std::vector<TaskPtr> tasks;
  for (int i = 0; i < 3000; ++i) {
    tasks.push_back(MakeTask(std::to_string(1000000 + i), TaskStatus::kPaused, 1 << 20, 1, 0));
  }
  ASSERT_TRUE(store->SaveAllTasks(tasks));
  // The filter may run on several threads at once, so the counters are atomic and the vector gets
  // its full size beforehand.
  std::vector<std::atomic<int>> seen(tasks.size());
  auto loaded = store->LoadAllTasks([&](const TaskPtr& t) {
    const int n = std::stoi(t->ID) - 1000000;
    seen[n].fetch_add(1);
    // Drops 0, 3, 6 and so on: 1000 of the 3000 tasks go, 2000 stay, and the first one kept is
    // 1000001.
    return n % 3 != 0;
  });
  ASSERT_TRUE(loaded) << loaded.error().Message();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  ASSERT_EQ(loaded->size(), 2000u);
  // The ids all have seven digits, so comparing them as strings gives numeric order too. A strict
  // less-than also rules out duplicates.
  for (size_t i = 1; i < loaded->size(); ++i) ASSERT_LT((*loaded)[i - 1]->ID, (*loaded)[i]->ID);
  EXPECT_EQ(loaded->front()->ID, "1000001");
}

TEST_F(LmdbTaskStoreTest, OpenFailsWhenAFolderTakesTheFilesPlace) {
  // Creates a directory at the very path where the database file should go.
  ASSERT_TRUE(MakeDirs(path_));
  auto st = LmdbTaskStore::NewLmdbTaskStore(path_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("打开任务数据库失败: "));
}

// ---- BitTorrent records ----

Json btRecord(const std::string& id, const std::string& created) {
  // Already in the current schema, with private false agreeing with discovery_mode "bt", so
  // loading has nothing to upgrade and must return an equal record.
  return Json{{"schema_version", 1}, {"id", id},       {"task_type", "bt"},
              {"source_type", "torrent"}, {"discovery_mode", "bt"}, {"name", "n"},
              {"private", false},         {"status", "paused"},     {"created_time", created}};
}

TEST_F(LmdbTaskStoreTest, BTRecordsRoundTripInCreationThenIdOrder) {
  auto store = Open();
  ASSERT_TRUE(store->SaveBTTask(btRecord("b", "2024-01-01T00:00:00Z")));
  ASSERT_TRUE(store->SaveBTTask(btRecord("a", "2024-01-01T00:00:00Z")));
  // Midnight at +08:00 is 16:00 UTC on 1 January, still later than the other two, so this record
  // comes last although its id sorts first. The other two share a time, and their ids decide.
  ASSERT_TRUE(store->SaveBTTask(btRecord("0", "2024-01-02T00:00:00+08:00")));
  auto all = store->LoadBTTasks();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]["id"], "a");
  EXPECT_EQ((*all)[1]["id"], "b");
  EXPECT_EQ((*all)[2]["id"], "0");

  auto one = store->LoadBTTask("a");
  // Two layers to check: the outer result says whether the read worked, the inner optional whether
  // the record exists. An unknown id is a successful read with an empty optional.
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(**one, btRecord("a", "2024-01-01T00:00:00Z"));
  EXPECT_FALSE(store->LoadBTTask("missing")->has_value());
  ASSERT_TRUE(store->DeleteBTTask("a"));
  ASSERT_TRUE(store->DeleteBTTask("a"));
  EXPECT_EQ(store->LoadBTTasks()->size(), 2u);
}

TEST_F(LmdbTaskStoreTest, OldBTRecordsComeBackUpgradedAndAreRewritten) {
  { auto store = Open(); }
  // Record p has an old version number, no task_type and no discovery_mode; q has no version and
  // empty strings. The upgrade must treat absent and empty alike, and it derives the mode from
  // private: true gives "pt", false gives "bt".
  putRaw(path_, kBTTasksBucket,
         {{"p", R"({"schema_version":0,"id":"p","source_type":"torrent","private":true,"created_time":"2024-01-01T00:00:00Z"})"},
          {"q", R"({"id":"q","task_type":"","discovery_mode":"","private":false,"created_time":"2024-01-02T00:00:00Z"})"}});
  auto store = Open();
  auto all = store->LoadBTTasks();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["schema_version"], 1);
  EXPECT_EQ((*all)[0]["task_type"], "bt");
  EXPECT_EQ((*all)[0]["discovery_mode"], "pt");
  EXPECT_EQ((*all)[1]["discovery_mode"], "bt");
  // The upgrade keeps the stored key order.
  EXPECT_EQ((*all)[0].begin().key(), "schema_version");
  // The stored record p had source_type in third place and no task_type; the added key must land
  // there, right after id.
  EXPECT_EQ(std::next((*all)[0].begin(), 2).key(), "task_type");

  // Already rewritten: a plain read of the file sees the new form.
  store.reset();
  auto env = detail::LmdbEnv::Open(path_, 0600, 3);
  ASSERT_TRUE(env);
  ASSERT_TRUE((*env)->CreateBuckets({kTasksBucket, kChunksBucket, kBTTasksBucket}));
  std::string raw;
  ASSERT_TRUE((*env)->View([&](detail::LmdbTxn& txn) -> Status {
    raw = std::string(**txn.Get(*txn.Bucket(kBTTasksBucket), "p"));
    return Ok();
  }));
  EXPECT_NE(raw.find(R"("discovery_mode":"pt")"), std::string::npos);
}

TEST_F(LmdbTaskStoreTest, OneBadBTRecordFailsTheWholeLoad) {
  { auto store = Open(); }
  // Record a is valid, so the failure comes from b alone. Plain task records behave differently:
  // there a bad row is skipped and the others load.
  putRaw(path_, kBTTasksBucket,
         {{"a", btRecord("a", "2024-01-01T00:00:00Z").dump()},
          {"b", "{broken"}});
  auto store = Open();
  auto all = store->LoadBTTasks();
  ASSERT_FALSE(all);
  // As finds the typed error inside the general one, which lets callers branch on code and
  // operation instead of parsing the message.
  const auto* coded = all.error().As<BTStoreError>();
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, "BT_PERSISTENCE_ERROR");
  EXPECT_EQ(coded->operation, "load_bt_tasks");
  EXPECT_TRUE(all.error().Message().starts_with(
      "BT_PERSISTENCE_ERROR (load_bt_tasks): 反序列化 BT 任务 b 失败: "));
}

TEST_F(LmdbTaskStoreTest, SaveBTTaskReturnsValidationErrorsUnwrapped) {
  auto store = Open();
  Json blank = btRecord(" ", "2024-01-01T00:00:00Z");
  auto st = store->SaveBTTask(blank);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "任务 ID 不能为空");
  // A bad id is the caller's mistake, so it comes back plain, without the BTStoreError wrapper
  // that marks storage trouble.
  EXPECT_EQ(st.error().As<BTStoreError>(), nullptr);

  // With the store closed, a valid record gets past validation and fails in storage, so this error
  // must carry the wrapper with its operation and task id.
  store->Close();
  st = store->SaveBTTask(btRecord("x", "2024-01-01T00:00:00Z"));
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<BTStoreError>(), nullptr);
  EXPECT_EQ(st.error().As<BTStoreError>()->operation, "save_bt_task");
  EXPECT_EQ(st.error().As<BTStoreError>()->task_id, "x");
}

// What a crash leaves: the database and its journal as they are on disk
// while the store is still open (the page cache outlives the process).
void copyAsCrashed(const std::string& from, const std::string& to) {
  // The target folder is new for each copy. A failed ASSERT in this helper returns from the helper
  // alone, and the calling test carries on.
  ASSERT_TRUE(MakeDirs(DirName(to)));
  // The journal must be copied along with the database, since the newest writes may exist only
  // there.
  for (const std::string suffix : {"", "-journal"}) {
    auto bytes = ReadFile(from + suffix);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    ASSERT_TRUE(WriteFileAtomic(to + suffix, *bytes));
  }
}

// Each task's downloaded bytes by id, as the store loads them.
std::map<std::string, int64_t> loadedBytes(LmdbTaskStore& store) {
  auto tasks = store.LoadAllTasks();
  EXPECT_TRUE(tasks) << tasks.error().Message();
  std::map<std::string, int64_t> out;
  // Keyed by id, so comparisons with an expected map do not depend on load order.
  for (const auto& t : *tasks) out[t->ID] = t->Downloaded.load();
  return out;
}

TaskPtr taskWithBytes(const std::string& id, int64_t bytes) {
  TaskPtr t = MakeTask(id, TaskStatus::kPaused);
  // The byte count serves as a version mark: after recovery it tells which write of a task won.
  t->Downloaded.store(bytes);
  return t;
}

// Puts and deletes in the journal, a snapshot too large for it (straight
// into the database), and checkpoints of a full journal: after a crash at
// any point the store holds the newest write of every task.
TEST_F(LmdbTaskStoreTest, AfterACrashEveryTaskHasItsNewestWriteWhereverItWasKept) {
  constexpr size_t kSmallJournal = 8 * 1024;  // a few records
  auto opened = LmdbTaskStore::NewLmdbTaskStoreWithMapSize(path_, detail::LmdbEnv::kInitialMapSize, kSmallJournal);
  ASSERT_TRUE(opened);
  auto& store = **opened;
  std::map<std::string, int64_t> want;
  // Updates want only after the store has acknowledged the write, so want is exactly what a
  // recovered copy must contain.
  auto save = [&](const std::string& id, int64_t bytes) {
    ASSERT_TRUE(store.SaveTask(taskWithBytes(id, bytes)));
    want[id] = bytes;
  };
  int crash = 0;
  // Recovery runs on a copy in its own numbered folder, so the live store goes on undisturbed and
  // one sequence can be checked at several points. The copy is opened without passing the small
  // journal size, so recovery must not depend on being told it.
  auto crashHere = [&] {
    SCOPED_TRACE(crash);
    const std::string copy = dir_.File(fmt::format("crash{}/qorv_tasks.db", crash++));
    copyAsCrashed(path_, copy);
    auto reopened = LmdbTaskStore::NewLmdbTaskStore(copy);
    ASSERT_TRUE(reopened) << reopened.error().Message();
    EXPECT_EQ(loadedBytes(**reopened), want);
  };

  save("a", 1);
  save("b", 1);
  crashHere();
  // Larger than the whole journal: into the database after what the
  // journal holds.
  std::vector<TaskPtr> many;
  for (int i = 0; i < 40; ++i) many.push_back(taskWithBytes(fmt::format("m{:02}", i), i));
  // The journal already holds a with 1 byte, and this newer value of 2 goes directly to the
  // database. Recovery that replayed the old journal record over it would bring back 1.
  many.push_back(taskWithBytes("a", 2));
  ASSERT_TRUE(store.SaveAllTasks(many));
  for (const auto& t : many) want[t->ID] = t->Downloaded.load();
  crashHere();
  // Now the order is reversed: the journal holds the newer a, and the delete of b must hide the
  // copy of b written earlier.
  save("a", 3);
  ASSERT_TRUE(store.DeleteTask("b"));
  want.erase("b");
  crashHere();
  // Enough single writes to fill the journal several times over.
  for (int i = 0; i < 30; ++i) save(fmt::format("m{:02}", i % 7), 100 + i);
  // The loop rewrites seven ids, so m00 was last saved at i = 28 with 128 bytes. The delete must
  // win over all its earlier versions, in the journal or the database.
  ASSERT_TRUE(store.DeleteTask("m00"));
  want.erase("m00");
  crashHere();
  // The live store, which never went through recovery, must agree with the recovered copies.
  EXPECT_EQ(loadedBytes(store), want);
}

TEST_F(LmdbTaskStoreTest, JournalRecordsReachTheDatabaseFileWhenTheStoreOpensAfterACrash) {
  auto store = Open();
  ASSERT_TRUE(store->SaveTask(taskWithBytes("1", 7)));
  // Copied without closing the store, so the record reaches the copy through the journal.
  const std::string copy = dir_.File("crashed/qorv_tasks.db");
  copyAsCrashed(path_, copy);
  { ASSERT_TRUE(LmdbTaskStore::NewLmdbTaskStore(copy)); }
  // The database file itself holds the record now, not only the journal.
  auto env = detail::LmdbEnv::Open(copy, 0600, 3);
  ASSERT_TRUE(env);
  ASSERT_TRUE((*env)->CreateBuckets({kTasksBucket, kChunksBucket, kBTTasksBucket}));
  bool found = false;
  ASSERT_TRUE((*env)->View([&](detail::LmdbTxn& txn) -> Status {
    auto v = txn.Get(*txn.Bucket(kTasksBucket), "1");
    // True only if the read worked and the key was present.
    found = v && *v;
    return Ok();
  }));
  EXPECT_TRUE(found);
}

TEST_F(LmdbTaskStoreTest, ASecondStoreOnTheFileReadsTheJournalButWritesNoTaskRecord) {
  auto first = Open();
  ASSERT_TRUE(first->SaveTask(taskWithBytes("1", 1)));
  // Opened while the first store is still in use. It sees task 1 through the journal but must
  // refuse task writes, which belong to the first store.
  auto second = Open();
  EXPECT_EQ(loadedBytes(*second), (std::map<std::string, int64_t>{{"1", 1}}));
  EXPECT_FALSE(second->SaveTask(taskWithBytes("2", 2)));
  EXPECT_FALSE(second->DeleteTask("1"));
  // Closing the second store must leave the journal usable for the first, which goes on to save
  // task 3.
  ASSERT_TRUE(second->Close());
  ASSERT_TRUE(first->SaveTask(taskWithBytes("3", 3)));
  ASSERT_TRUE(first->Close());
  // Task 2 was refused and must be absent; task 1 must have outlived the refused delete.
  EXPECT_EQ(loadedBytes(*Open()), (std::map<std::string, int64_t>{{"1", 1}, {"3", 3}}));
}

}  // namespace
}  // namespace qorv::manager

namespace qorv::manager {
namespace {

// Keeps the load order, so comparing with an expected list checks the order as well as the
// contents.
std::vector<std::string> fullDiskStoredIDs(LmdbTaskStore& store) {
  std::vector<std::string> ids;
  auto loaded = store.LoadAllTasks();
  EXPECT_TRUE(loaded) << loaded.error().Message();
  if (loaded) {
    for (const auto& t : *loaded) ids.push_back(t->ID);
  }
  return ids;
}

// A store on a volume with less room than its reserve opens, reads what it
// holds, and refuses every write with a disk-space error in its own words;
// once room comes back it writes again, and nothing stored was lost.
TEST(LmdbTaskStoreFullDiskTest, AStoreBelowItsReserveRefusesWritesAndKeepsWhatItHolds) {
  testing::SmallVolume vol(16 << 20);
  if (!vol.SkipReason().empty()) GTEST_SKIP() << vol.SkipReason();
  const std::string live = vol.File("live/qorv_tasks.db");
  const std::string path = vol.File("data/qorv_tasks.db");
  std::vector<std::string> want;
  {
    auto store = LmdbTaskStore::NewLmdbTaskStore(live);
    ASSERT_TRUE(store) << store.error().Message();
    for (int i = 0; i < 40; ++i) {
      // Zero padding gives ids of equal length, for example 1700000000000000003 for i = 3. Their
      // byte order is then the order of creation, and want can be compared directly with a load.
      want.push_back(fmt::format("17{:017}", i));
      ASSERT_TRUE((*store)->SaveTask(MakeTask(want.back(), TaskStatus::kPaused)));
    }
    // These go into the database, the next ten stay in the journal.
    ASSERT_TRUE((*store)->Close());
    auto reopened = LmdbTaskStore::NewLmdbTaskStore(live);
    ASSERT_TRUE(reopened);
    for (int i = 40; i < 50; ++i) {
      want.push_back(fmt::format("17{:017}", i));
      ASSERT_TRUE((*reopened)->SaveTask(MakeTask(want.back(), TaskStatus::kPaused)));
    }
    copyAsCrashed(live, path);
  }
  // Gives back the space of the original files, so that the copy is the one store left on the
  // volume.
  for (const std::string suffix : {"", "-journal", "-lock"}) (void)::unlink((live + suffix).c_str());
  vol.Fill(1 << 20);
  // Confirms the setup: without this shortage the refusals below would prove nothing.
  ASSERT_LT(vol.Free(), 2 << 20);
  {
    auto store = LmdbTaskStore::NewLmdbTaskStore(path);
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(fullDiskStoredIDs(**store), want);
    // One attempt each to add, delete and change a record. Deleting is refused too, because it
    // also has to be written down.
    const Status refused[] = {(*store)->SaveTask(MakeTask("1800000000000000000", TaskStatus::kPaused)),
                              (*store)->DeleteTask(want.front()),
                              (*store)->SaveAllTasks({MakeTask(want[1], TaskStatus::kFailed)})};
    for (const Status& st : refused) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(downloader::IsDiskSpaceError(st.error())) << st.error().Message();
      EXPECT_NE(st.error().Message().find("任务数据库磁盘空间不足"), std::string::npos) << st.error().Message();
    }
    EXPECT_EQ(fullDiskStoredIDs(**store), want);
    // Closing cannot move the journal's records into the database: they
    // stay in the journal for the next open.
    ASSERT_TRUE((*store)->Close());
  }
  vol.Unfill();
  auto store = LmdbTaskStore::NewLmdbTaskStore(path);
  ASSERT_TRUE(store);
  // All 50 ids are back, including the ten that were still in the journal when the store closed on
  // the full volume.
  EXPECT_EQ(fullDiskStoredIDs(**store), want);
  ASSERT_TRUE((*store)->SaveTask(MakeTask("1800000000000000000", TaskStatus::kPaused)));
}

// A volume that fills under the database itself (the reserve check passed,
// or was wrong): the write that meets ENOSPC fails with the store's
// disk-space error, every write acknowledged before it stays, and the
// store takes writes again once room is back, without a reopen.
TEST(LmdbTaskStoreFullDiskTest, AWriteThatMeetsAFullVolumeFailsAndTheStoreGoesOn) {
  testing::SmallVolume vol(8 << 20);
  if (!vol.SkipReason().empty()) GTEST_SKIP() << vol.SkipReason();
  const std::string path = vol.File("data/qorv_tasks.db");
  std::vector<std::string> want;
  vol.Fill(3 << 20);
  {
    // The volume claims plenty until it is all but full: the write that
    // does not fit meets the volume's own ENOSPC.
    downloader::ScopedVolumeFreeSpace plenty([&](const std::string&) -> Result<int64_t> {
      const int64_t real = vol.Free();
      // With 3 MiB really free this reports 1 TiB, so the reserve check passes; with 40 KiB free
      // it reports the true figure.
      return real < (64 << 10) ? real : int64_t{1} << 40;
    });
    // The journal holds 64 KiB, while a batch below carries 40 texts of 2000 bytes, 80,000 bytes
    // in total, so batches bypass the journal.
    auto store = LmdbTaskStore::NewLmdbTaskStoreWithMapSize(path, detail::LmdbEnv::kInitialMapSize, 64 << 10);
    ASSERT_TRUE(store) << store.error().Message();
    Status st = Ok();
    // Stops at the first refused batch; the upper limit merely keeps the test from running on if
    // the volume does not fill.
    for (int i = 0; i < 20000 && st; ++i) {
      // Snapshots of a few tasks at a time, too large for the journal.
      std::vector<TaskPtr> batch;
      for (int k = 0; k < 40; ++k) {
        TaskPtr t = MakeTask(fmt::format("17{:017}", i * 40 + k), TaskStatus::kPaused);
        t->ErrorMessage = std::string(2000, 'x');
        batch.push_back(t);
      }
      st = (*store)->SaveAllTasks(batch);
      // Only acknowledged batches are expected back. Since the later comparison is exact, the
      // failed batch must not leave even part of its 40 tasks behind.
      if (st) {
        for (const auto& t : batch) want.push_back(t->ID);
      }
    }
    ASSERT_FALSE(st) << "the volume never filled";
    EXPECT_TRUE(downloader::IsDiskSpaceError(st.error())) << st.error().Message();
    EXPECT_NE(st.error().Message().find("任务数据库磁盘空间不足"), std::string::npos) << st.error().Message();
    // At least one batch must have succeeded, or the check that earlier writes stay would be
    // empty.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(fullDiskStoredIDs(**store), want);
    // Room again: the same store writes to the database.
    vol.Unfill();
    std::vector<TaskPtr> more;
    // The prefix 18 sorts after 17, so appending these ids keeps want in load order.
    for (int k = 0; k < 40; ++k) more.push_back(MakeTask(fmt::format("18{:017}", k), TaskStatus::kPaused));
    ASSERT_TRUE((*store)->SaveAllTasks(more));
    for (const auto& t : more) want.push_back(t->ID);
    ASSERT_TRUE((*store)->Close());
  }
  auto store = LmdbTaskStore::NewLmdbTaskStore(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(fullDiskStoredIDs(**store), want);
}

}  // namespace
}  // namespace qorv::manager
