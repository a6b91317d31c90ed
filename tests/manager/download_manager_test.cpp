/*
 * Runs a manager inside the test process and checks how it is configured, whom it lets write
 * tasks, and what is on disk once it stops. Most cases build a manager over a fresh temporary
 * folder, act as its workers and admitted operations through the test peer, then read the task
 * store back. Several rest on one shutdown order: admission closes, admitted operations and
 * registered workers end, the last state is written and the database closes. A call still admitted
 * or a worker still registered therefore holds Shutdown back, and the tests use this to look at
 * the manager halfway through. Task ids and exception capture are tested without a manager.
 */
#include "manager/download_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "manager/lmdb_task_store.h"
#include "manager/operation_admission.h"
#include "manager/panic_safe.h"
#include "manager/task_id.h"
#include "manager_test_peer.h"
#include "support/temp_dir.h"
#include "support/offline_settings.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using downloader::TaskPtr;
using downloader::TaskStatus;
using testing::MakeTask;

class DownloadManagerTest : public ::testing::Test {
 protected:
  // Settings are written only when the folder has none, so a test can place its own file first,
  // and a second Build over the same folder ignores its argument. The tracker lists are put
  // offline before Create runs.
  std::unique_ptr<DownloadManager> Build(const std::string& settings = "{}") {
    if (!PathExists(dir_.File("qorv_settings.json"))) dir_.Write("qorv_settings.json", settings);
    qorv::testing::KeepTrackerListsOffline(dir_.path());
    DownloadManagerOptions o;
    o.headless = true;
    o.data_dir = dir_.path();
    return DownloadManager::Create(o);
  }
  // Reads the "tasks" records straight from the database file.
  std::vector<TaskPtr> Stored() {
    // This opens the file a second time, so the tests call it only after Shutdown has closed the
    // manager's own store. While a manager is running they read through peer.Store() instead.
    auto store = LmdbTaskStore::NewLmdbTaskStore(dir_.File(kTaskStoreFileName));
    EXPECT_TRUE(store);
    auto tasks = (*store)->LoadAllTasks();
    EXPECT_TRUE(tasks);
    return *tasks;
  }
  // As a fixture member the folder outlives the managers local to a test body, so their files
  // still exist while they are destroyed.
  qorv::testing::TempDir dir_;
};

TEST_F(DownloadManagerTest, BuildsFromTheSettingsFileOfItsDataFolder) {
  struct Case {
    int64_t speed_limit;
    int64_t max_concurrent;
    int64_t want_burst;  // 0: unlimited
    int64_t want_max;
  };
  // The expected bursts fit a tenth of the limit with a floor of 131072: 2000000 gives 200000,
  // while 1000 would give 100 and is raised to the floor. A task maximum of 0 becomes 5, but a
  // negative one is kept as it stands.
  const Case cases[] = {
      {0, 0, 0, 5},
      {1000, 3, 131072, 3},
      {2000000, -2, 200000, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed_limit);
    // Each case has its own folder, hiding the fixture's, so no settings or database carry over
    // from the case before.
    qorv::testing::TempDir dir;
    dir.Write("qorv_settings.json", fmt::format(R"({{"speed_limit":{},"max_concurrent_tasks":{}}})",
                                                c.speed_limit, c.max_concurrent));
    DownloadManagerOptions o;
    o.data_dir = dir.path();
    auto m = DownloadManager::Create(o);
    EXPECT_EQ(DownloadManagerTestPeer(*m).GlobalLimiter()->GetLimit(), c.speed_limit);
    auto bucket = DownloadManagerTestPeer(*m).GlobalLimiter()->Bucket();
    EXPECT_EQ(bucket ? bucket->Burst() : 0, c.want_burst);
    EXPECT_EQ(m->MaxConcurrentTasks(), c.want_max);
    EXPECT_TRUE(m->HasTaskDatabase());
    EXPECT_EQ(DownloadManagerTestPeer(*m).Settings().SettingsPath(), dir.File("qorv_settings.json"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("qorv_tasks.db").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A fake server that keeps the hooks the manager hands it.
class HookRecordingServer : public ManagedServer {
 public:
  // The hooks are moved straight out to the test's variable, which is declared before the manager
  // and so outlives this server.
  explicit HookRecordingServer(ManagerHooks* out, ManagerHooks hooks) { *out = std::move(hooks); }
  Status Start(int64_t) override { return Ok(); }
  Status Stop() override { return Ok(); }
  bool IsRunning() const override { return false; }
};

TEST_F(DownloadManagerTest, HeadlessModeStoresNoUIHooks) {
  dir_.Write("qorv_settings.json", "{}");
  ManagerHooks hooks;
  DownloadManagerOptions o;
  o.headless = true;
  o.data_dir = dir_.path();
  // The factory is how the test gets hold of the hooks the manager builds for its servers, here
  // while it is headless.
  o.aria2_server_factory = [&hooks](DownloadManager&, ManagerHooks h) {
    return std::make_unique<HookRecordingServer>(&hooks, std::move(h));
  };
  auto m = DownloadManager::Create(o);
  std::atomic<int> emitted{0};
  std::atomic<int> activated{0};
  m->SetEventEmitter([&](const std::string&, const Json&) { ++emitted; });
  m->SetOnActivate([&] { ++activated; });
  m->SetNotificationIcon("/tmp/icon.png");
  EXPECT_TRUE(m->IsHeadlessMode());
  // A null context must still leave the manager with a usable one that is not already done.
  m->SetContext(nullptr);
  ASSERT_NE(m->RunContext(), nullptr);
  EXPECT_FALSE(m->RunContext()->Done());

  // Nothing reaches the hooks: no emitter and no window to activate.
  m->EmitLog("line");
  // The hooks must be callable even without a UI, since calling an empty std::function throws.
  ASSERT_TRUE(hooks.emit_event && hooks.activate_window);
  hooks.emit_event("aria2_task_exists", Json("http://x/"));
  hooks.activate_window();
  DownloadManagerTestPeer peer(*m);
  peer.EmitBulkUpdate();
  EXPECT_EQ(emitted.load(), 0);
  EXPECT_EQ(activated.load(), 0);
  EXPECT_EQ(peer.NotificationIcon(), "");

  // The same calls reach a GUI manager's hooks.
  m->SetHeadlessMode(false);
  // The setters are called again because those made in headless mode are expected to have stored
  // nothing.
  m->SetEventEmitter([&](const std::string&, const Json&) { ++emitted; });
  m->SetOnActivate([&] { ++activated; });
  m->SetNotificationIcon("/tmp/icon.png");
  m->EmitLog("line");
  // This is the hook handed out at creation, under headless mode. That it now reaches the callback
  // shows it looks up the current state on each call instead of fixing it when built.
  hooks.activate_window();
  EXPECT_EQ(emitted.load(), 1);
  EXPECT_EQ(activated.load(), 1);
  EXPECT_EQ(peer.NotificationIcon(), "/tmp/icon.png");

  // And switching to headless clears them again.
  m->SetHeadlessMode(true);
  m->EmitLog("line");
  hooks.activate_window();
  EXPECT_EQ(emitted.load(), 1);
  EXPECT_EQ(activated.load(), 1);
  EXPECT_EQ(peer.NotificationIcon(), "");
}

TEST_F(DownloadManagerTest, RefusesOperationsOnceShutdownBeginsAndWaitsForAdmittedOnes) {
  auto m = Build();
  DownloadManagerTestPeer peer(*m);
  // This one admission stays open until EndOperation below, and it alone keeps Shutdown from
  // finishing.
  ASSERT_TRUE(peer.BeginOperation());

  // The async policy forces a real thread; a deferred call would not start until get(). The loop
  // after it spins until admission is refused, and pairs each success with an end so that no extra
  // admission is left for Shutdown to wait on.
  auto shutdown = std::async(std::launch::async, [&] { return m->Shutdown(); });
  // Shutdown has closed admission but waits for the operation inside: the
  // database it closes last is still open.
  while (peer.BeginOperation()) peer.EndOperation();
  EXPECT_TRUE(m->HasTaskDatabase());
  EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(managerOperationRejected("创建任务").Message(), "应用正在退出或重置，无法创建任务");

  // What the admitted call created is part of the final snapshot.
  peer.AddTask(MakeTask("1700000000000000001", TaskStatus::kPaused));
  // The task has to be added before this call, because ending the last operation lets Shutdown go
  // on to its final write.
  peer.EndOperation();
  ASSERT_TRUE(shutdown.get());
  EXPECT_FALSE(m->HasTaskDatabase());
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->ID, "1700000000000000001");
}

TEST_F(DownloadManagerTest, ShutdownRunsOnceForConcurrentCallers) {
  auto m = Build();
  DownloadManagerTestPeer peer(*m);
  std::atomic<int> cancels{0};
  // The callback only counts. It does not end the worker, so both callers stay blocked until
  // FinishWorker.
  auto ticket = peer.RegisterWorker("1", [&] { cancels++; });
  auto a = std::async(std::launch::async, [&] { return m->Shutdown(); });
  auto b = std::async(std::launch::async, [&] { return m->Shutdown(); });
  // Both wait for the worker: the database, closed after it, is open.
  while (cancels.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(m->HasTaskDatabase());
  EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  peer.FinishWorker("1", ticket);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // Two overlapping calls cancelled the worker once, and the further call below still reports
  // success.
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(m->Shutdown());
}

TEST_F(DownloadManagerTest, ShutdownCancelsAndAwaitsWorkersAndChecksumsBeforeTheFinalSnapshot) {
  auto m = Build();
  DownloadManagerTestPeer peer(*m);
  TaskPtr task = MakeTask("1700000000000000002", TaskStatus::kDownloading, 4 << 20, 4, 1000);
  peer.AddTask(task);

  // A worker that, once cancelled, records the pause and then ends, as the
  // transfer engine does.
  auto worker_ctx = Context::WithCancel(Context::Background());
  // Cancelling only wakes the thread below; the worker counts as ended when it calls FinishWorker
  // with this ticket.
  auto ticket = peer.RegisterWorker(task->ID, [&] { worker_ctx->Cancel(); });
  std::thread worker([&] {
    worker_ctx->Wait();
    // The delay exposes a shutdown that does not wait: its snapshot would still hold a downloading
    // task with 1000 bytes in the first chunk, not a paused one with 5000.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    task->Update([](downloader::DownloadTask& t) {
      t.Status = TaskStatus::kPaused;
      t.Chunks[0]->StoreDownloadedBytes(5000);
    });
    peer.FinishWorker(task->ID, ticket);
  });
  auto checksum_ctx = Context::WithCancel(Context::Background());
  auto checksum_done = std::make_shared<DoneSignal>();
  peer.AddChecksum(task->ID, checksum_ctx, checksum_done);
  std::thread checksum([&] {
    checksum_ctx->Wait();
    checksum_done->Close();
  });

  ASSERT_TRUE(m->Shutdown());
  // These checks come before the joins on purpose. After them both signals would be closed whether
  // or not Shutdown had waited.
  EXPECT_TRUE(ticket.done->Closed());
  EXPECT_TRUE(checksum_done->Closed());
  EXPECT_TRUE(peer.MonitorStopped());
  worker.join();
  checksum.join();

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->Status, TaskStatus::kPaused);
  ASSERT_EQ(stored[0]->Chunks.size(), 4u);
  EXPECT_EQ(stored[0]->Chunks[0]->DownloadedBytes(), 5000);
}

TEST_F(DownloadManagerTest, ProgressWritesComeOnlyFromTheCurrentWorker) {
  auto m = Build();
  DownloadManagerTestPeer peer(*m);
  TaskPtr task = MakeTask("1700000000000000003", TaskStatus::kDownloading, 1000, 1, 10);
  peer.AddTask(task);
  auto old_ticket = peer.RegisterWorker(task->ID, [] {});
  // Registering again under the same id replaces the first worker and yields a higher generation,
  // which is how late writes from the old one are told apart.
  auto new_ticket = peer.RegisterWorker(task->ID, [] {});
  ASSERT_GT(new_ticket.generation, old_ticket.generation);
  auto store = peer.Store();

  // Returns -1 for an empty store, which separates "nothing was written" from a stored count of 0.
  auto downloadedOnDisk = [&]() -> int64_t {
    auto all = store->LoadAllTasks();
    return all->empty() ? -1 : (*all)[0]->Downloaded.load();
  };
  task->Downloaded.store(100);
  // A stale write is dropped but still reports success, so the store has to be read to see the
  // refusal. The -1 also shows that adding the task wrote nothing by itself.
  ASSERT_TRUE(peer.SaveWorkerProgress(task, old_ticket.generation));
  EXPECT_EQ(downloadedOnDisk(), -1);
  ASSERT_TRUE(peer.SaveWorkerProgress(task, new_ticket.generation));
  EXPECT_EQ(downloadedOnDisk(), 100);

  // A different object under the same id (the task was replaced) is refused.
  TaskPtr replaced = MakeTask(task->ID, TaskStatus::kDownloading, 1000, 1, 10);
  replaced->Downloaded.store(999);
  ASSERT_TRUE(peer.SaveWorkerProgress(replaced, new_ticket.generation));
  EXPECT_EQ(downloadedOnDisk(), 100);

  // The old worker's finish leaves the new one registered.
  peer.FinishWorker(task->ID, old_ticket);
  task->Downloaded.store(200);
  ASSERT_TRUE(peer.SaveWorkerProgress(task, new_ticket.generation));
  EXPECT_EQ(downloadedOnDisk(), 200);
  peer.FinishWorker(task->ID, new_ticket);
}

TEST_F(DownloadManagerTest, AfterShutdownBeginsSavesStopButAnAdmittedDeleteStillRemoves) {
  auto m = Build();
  DownloadManagerTestPeer peer(*m);
  TaskPtr a = MakeTask("1700000000000000010", TaskStatus::kPaused);
  TaskPtr b = MakeTask("1700000000000000011", TaskStatus::kPaused);
  peer.AddTask(a);
  peer.AddTask(b);
  ASSERT_TRUE(m->SaveTasks());
  auto ticket = peer.RegisterWorker(b->ID, [] {});

  ASSERT_TRUE(peer.BeginOperation());  // the delete, admitted before shutdown
  auto shutdown = std::async(std::launch::async, [&] { return m->Shutdown(); });
  while (peer.BeginOperation()) peer.EndOperation();

  auto store = peer.Store();
  b->Downloaded.store(777);
  // The ticket is current and the object is the registered one, so this write is dropped solely
  // because shutdown has begun.
  ASSERT_TRUE(peer.SaveWorkerProgress(b, ticket.generation));
  peer.TriggerSave();
  // The count is still just the delete's own admission, so the triggered save was not let in.
  EXPECT_EQ(peer.AdmittedOperations(), 1);
  ASSERT_TRUE(peer.DeleteTaskRecord(a->ID, a));
  auto stored = store->LoadAllTasks();
  ASSERT_EQ(stored->size(), 1u);
  // The remaining record is b as SaveTasks wrote it, with 0 bytes; 777 here would mean that a late
  // save got through.
  EXPECT_EQ((*stored)[0]->Downloaded.load(), 0);
  // Both the worker and the admitted operation must end before get(), or Shutdown would wait for
  // them forever.
  peer.FinishWorker(b->ID, ticket);
  peer.EndOperation();
  ASSERT_TRUE(shutdown.get());
}

TEST_F(DownloadManagerTest, AFailedDeletePutsTheTaskBack) {
  auto m = Build();
  DownloadManagerTestPeer peer(*m);
  TaskPtr task = MakeTask("1700000000000000020", TaskStatus::kPaused);
  peer.AddTask(task);
  // Another object under the id is not the one asked for.
  ASSERT_TRUE(peer.DeleteTaskRecord(task->ID, MakeTask(task->ID, TaskStatus::kPaused)));
  EXPECT_EQ(peer.Task(task->ID), task);

  // Closing the store under the manager makes the next delete fail at the database step, after
  // which the very same object must be found under its id.
  ASSERT_TRUE(peer.Store()->Close());
  auto st = peer.DeleteTaskRecord(task->ID, task);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "任务数据库已关闭");
  EXPECT_EQ(peer.Task(task->ID), task);
}

TEST_F(DownloadManagerTest, RunsOnTheJSONFallbackWhenTheDatabaseCannotOpen) {
  // A directory at this path cannot be opened as a database file, which forces the fallback.
  ASSERT_TRUE(MakeDirs(dir_.File(kTaskStoreFileName)));  // a folder in the file's place
  LogCapture log;
  TaskPtr task = MakeTask("1700000000000000030", TaskStatus::kDownloading, 1000, 2, 100);
  {
    auto m = Build();
    EXPECT_FALSE(m->HasTaskDatabase());
    EXPECT_TRUE(log.Contains("[Manager] 任务数据库打开失败，回退到 JSON 任务列表"));
    DownloadManagerTestPeer peer(*m);
    peer.AddTask(task);
    EXPECT_FALSE(PathExists(m->TasksJSONPath()));
    auto ticket = peer.RegisterWorker(task->ID, [] {});
    ASSERT_TRUE(peer.SaveWorkerProgress(task, ticket.generation));
    EXPECT_FALSE(PathExists(m->TasksJSONPath()));  // progress is not written without a database

    peer.TriggerSave();
    // The triggered save runs in the background, so the file can be checked only once the saver is
    // idle.
    peer.WaitSaverIdle();
    ASSERT_TRUE(PathExists(m->TasksJSONPath()));
    EXPECT_EQ(m->TasksJSONPath(), dir_.File("tasks.json"));
    struct stat st {};
    ASSERT_EQ(::stat(m->TasksJSONPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    peer.FinishWorker(task->ID, ticket);
    ASSERT_TRUE(m->Shutdown());
  }
  // Clearing the log ensures that the load message checked next comes from the second start.
  log.Clear();
  auto m = Build();
  EXPECT_TRUE(log.Contains("[Persistence] 从 JSON 加载了 1 个任务"));
  DownloadManagerTestPeer peer(*m);
  TaskPtr loaded = peer.Task(task->ID);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Status, TaskStatus::kPaused);
  // The total comes from the chunks: 2 chunks with 100 bytes each give 200.
  EXPECT_EQ(loaded->Downloaded.load(), 200);

  ASSERT_TRUE(peer.DeleteTaskRecord(task->ID));
  // The delete rewrites the list itself, so the empty array is there without another save being
  // triggered.
  EXPECT_EQ(ReadFile(m->TasksJSONPath()).value(), "[]");
}

TEST_F(DownloadManagerTest, MigratesTheListOfItsDataFolderButNotOfTheWorkingDirectory) {
  qorv::testing::TempDir cwd;
  // A decoy list with a different id: were it read, task "1" would appear and the count below
  // would not be 1.
  cwd.Write("tasks.json", R"([{"id":"1","url":"http://x/","path":"/etc/passwd","status":"paused"}])");
  dir_.Write("tasks.json", R"([{"id":"2","url":"http://y/","path":"/tmp/y","status":"queued"}])");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The working directory belongs to the whole process, so it is changed only around Build and
  // restored before the checks.
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  auto m = Build();
  ASSERT_EQ(::chdir(old_cwd), 0);

  DownloadManagerTestPeer peer(*m);
  EXPECT_EQ(peer.TaskCount(), 1u);
  ASSERT_NE(peer.Task("2"), nullptr);
  EXPECT_EQ(peer.Task("2")->Status, TaskStatus::kPaused);
  EXPECT_TRUE(PathExists(dir_.File("tasks.json.migrated.bak")));
  EXPECT_TRUE(PathExists(cwd.File("tasks.json")));
  EXPECT_FALSE(PathExists(cwd.File("tasks.json.migrated.bak")));
}

TEST(TaskIDGeneratorTest, IdsAreUniqueAndIncreasingWithinOneClockTick) {
  // The test never advances this clock, so uniqueness has to come from the generator and not from
  // passing time.
  auto clock = std::make_shared<FakeClock>();
  TaskIDGenerator ids(clock);
  std::vector<std::string> got(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread fills its own thousand slots, for example 2000 to 2999 for t = 2, so the
      // shared vector needs no lock.
      for (int i = 0; i < 1000; ++i) got[t * 1000 + i] = ids.Next();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          clock->Now().time_since_epoch()).count();
  for (const auto& id : got) EXPECT_GE(std::stoll(id), now);

  // A loaded id ahead of the clock (it went back since) is never reused.
  ids.Observe(std::to_string(now + 1'000'000));
  EXPECT_EQ(ids.Next(), std::to_string(now + 1'000'001));
  // Text that is not a number is ignored, and the sequence simply goes on by one.
  ids.Observe("not-a-number");
  EXPECT_EQ(ids.Next(), std::to_string(now + 1'000'002));
}

TEST(PanicSafeTest, APanicInManagerWorkIsLoggedAndReportedUnderItsName) {
  LogCapture log;
  // The exception does not leave RunSafe: it comes back as a failed Status whose message is the
  // task name, then " panic: ", then the exception's text. The log line carries the text without
  // the name.
  Status st = RunSafe(kSaveTaskName, [] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "保存任务状态 panic: boom");
  EXPECT_TRUE(log.Contains("[Panic] boom\n"));

  // The worker's name includes the task id, so the error tells which download failed.
  st = RunSafe(workerTaskName("42"), [] { throw std::runtime_error("x"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "下载任务 42 panic: x");
  EXPECT_TRUE(log.Contains("[Panic] x"));
}

}  // namespace
}  // namespace qorv::manager
