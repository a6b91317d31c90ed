// The progress monitor (speeds, ETAs, the global status, the once-a-second
// task list) and the UI events around it: the monitor's passes are driven
// by a FakeClock, the event order of a real download by nginx.

#include "manager/download_manager.h"

#include <cstdlib>
#include <tuple>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "manager_test_peer.h"
#include "support/temp_dir.h"
#include "support/offline_settings.h"
#include "task_run_fixture.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
using downloader::TaskPtr;
using downloader::TaskStatus;
using testing::MakeTask;
using testing::RecordingEmitter;
using testing::WaitUntil;

// Counts the captured log lines that begin with the panic tag, so a test can check that each
// throwing callback adds exactly one line.
int countPanicLines(const LogCapture& logs) {
  int n = 0;
  for (const auto& line : logs.Lines()) n += line.starts_with("[Panic]") ? 1 : 0;
  return n;
}

// What the global status callback was last given.
struct GlobalStatus {
  // The callback can run on the monitor's thread while the test polls Get(), so both take this
  // lock.
  std::mutex mu;
  int calls = 0;
  int active = 0;
  double speed = 0;
  double progress = 0;

  // The returned function points back at this object, which must therefore stay alive as long as
  // the manager may call it.
  GlobalStatusCallback Callback() {
    return [this](int a, double s, double p) {
      std::lock_guard lock(mu);
      ++calls;
      active = a;
      speed = s;
      progress = p;
    };
  }
  // Copies all four values under one lock, so they come from the same call and not from two
  // neighbouring ones.
  std::tuple<int, int, double, double> Get() {
    std::lock_guard lock(mu);
    return {calls, active, speed, progress};
  }
};

class TaskMonitorTest : public ::testing::Test {
 protected:
  // The tracker setup works on the data directory and comes before Create, which is given the same
  // directory. No monitor runs yet: it starts with SetContext, so tests that leave that out drive
  // every pass by hand.
  void SetUp() override {
    DownloadManagerOptions o;
    o.data_dir = dir_.path();
    o.clock = clock_;
    qorv::testing::KeepTrackerListsOffline(dir_.path());
    m_ = DownloadManager::Create(o);
    peer_ = std::make_unique<DownloadManagerTestPeer>(*m_);
  }
  // Some tests have already shut the manager down, so Shutdown must stand being called a second
  // time.
  void TearDown() override { (void)m_->Shutdown(); }

  // Places a ready-made task in the manager through the peer, without CreateTask or StartTask. A
  // total of 0 means the size is unknown.
  TaskPtr Add(const std::string& id, TaskStatus status, int64_t total = 0) {
    TaskPtr t = MakeTask(id, status, total, 1);
    peer_->AddTask(t);
    return t;
  }
  // Speed and ETA (in whole seconds) as the last pass left them.
  static std::pair<double, int64_t> speedOf(const TaskPtr& t) {
    // Both fields are taken in one Read, so they belong together. The cast cuts off any fraction
    // of a second of the ETA.
    return t->Read([](const downloader::DownloadTask& task) {
      return std::pair<double, int64_t>{task.Speed,
                                        std::chrono::duration_cast<std::chrono::seconds>(task.ETA).count()};
    });
  }
  // Events named `name` seen so far.
  static size_t count(const RecordingEmitter& events, const std::string& name) {
    size_t n = 0;
    for (const auto& e : events.Events()) n += e.name == name ? 1 : 0;
    return n;
  }

  qorv::testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<DownloadManager> m_;
  std::unique_ptr<DownloadManagerTestPeer> peer_;
};

// A rate needs two samples. The first pass only notes bytes and time; the second gives (1,500,000
// - 1,000,000) / 1 s = 500,000. With no earlier speed the rate is taken as it is: smoothing
// against 0 would have given 200,000.
TEST_F(TaskMonitorTest, FirstSampleGivesNoSpeedAndTheNextGivesTheRate) {
  TaskPtr t = Add("1", TaskStatus::kDownloading, 10'000'000);
  t->Downloaded.store(1'000'000);
  peer_->CalculateSpeeds();
  EXPECT_EQ(speedOf(t), std::make_pair(0.0, int64_t{0}));

  clock_->Advance(1s);
  t->Downloaded.store(1'500'000);
  peer_->CalculateSpeeds();
  EXPECT_DOUBLE_EQ(speedOf(t).first, 500'000);
}

// An earlier speed weighs 0.6 and the new sample 0.4: 0.6 * 1,000,000 + 0.4 * 500,000 = 800,000.
// The ETA is the remaining bytes over the resulting speed: 1,000,000 / 2,000 = 500 s. At 500
// bytes/s the same remainder would take 2,000 s, yet the task gets the cap of 356,400 s (99
// hours), as does an ETA that is really longer. A counter that went back is a sample of 0, which
// leaves 0.6 of the old speed.
TEST_F(TaskMonitorTest, SpeedIsSmoothedAndETAFollowsTheRemainingBytes) {
  struct Case {
    const char* name;
    double previous_speed;
    int64_t total;
    int64_t bytes_before;
    int64_t bytes_after;
    Duration elapsed;
    double want_speed;
    int64_t want_eta_seconds;
  };
  const Case cases[] = {
      {"smoothed 0.6/0.4", 1'000'000, 0, 0, 500'000, 1s, 800'000, 0},
      {"remaining over speed", 0, 10'000'000, 8'998'000, 9'000'000, 1s, 2'000, 500},
      {"slow transfer gets the cap", 0, 10'000'000, 8'999'500, 9'000'000, 1s, 500, 356'400},
      {"unknown size has no ETA", 0, 0, 0, 2'000, 1s, 2'000, 0},
      {"nothing remains", 0, 1'000'000, 998'000, 1'000'000, 1s, 2'000, 0},
      {"long ETA is capped", 0, int64_t{1} << 40, 0, 2'000, 1s, 2'000, 356'400},
      {"fractional elapsed", 0, 0, 0, 1'000, 500ms, 2'000, 0},
      {"counter went back counts as idle", 1'000'000, 0, 5'000, 1'000, 1s, 600'000, 0},
      // Too short a sample changes nothing, not even the ETA.
      {"sample under 0.1 s", 1'000, 10'000'000, 0, 9'000'000, 50ms, 1'000, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tasks of earlier cases stay in the manager and are sampled again by later passes; each case
    // looks at its own task alone.
    TaskPtr t = Add(c.name, TaskStatus::kDownloading, c.total);
    // Seeds the state a previous pass would have left. Without LastSpeedCheck the next pass would
    // be a first sample and give no speed. The 7 s ETA is a marker: a result of 0 shows that the
    // pass cleared it, a result of 7 that the pass left it alone.
    t->Update([&](downloader::DownloadTask& task) {
      task.Speed = c.previous_speed;
      task.ETA = 7s;
      task.LastDownloaded = c.bytes_before;
      task.LastSpeedCheck = clock_->Now();
    });
    clock_->Advance(c.elapsed);
    t->Downloaded.store(c.bytes_after);
    peer_->CalculateSpeeds();
    auto [speed, eta] = speedOf(t);
    EXPECT_DOUBLE_EQ(speed, c.want_speed);
    EXPECT_EQ(eta, c.want_eta_seconds);
  }
}

// A pass that finds the task no longer downloading clears its speed, ETA and sample time. The
// cleared sample time is what makes the next downloading pass a first sample again; otherwise the
// 4,900,000 bytes gained since the last one would count as a single second's work.
TEST_F(TaskMonitorTest, LeavingDownloadingResetsAndARestartSamplesAfresh) {
  TaskPtr t = Add("1", TaskStatus::kDownloading, 10'000'000);
  peer_->CalculateSpeeds();
  clock_->Advance(1s);
  t->Downloaded.store(100'000);
  peer_->CalculateSpeeds();
  ASSERT_GT(speedOf(t).first, 0);

  t->Status = TaskStatus::kPaused;
  peer_->CalculateSpeeds();
  EXPECT_EQ(speedOf(t), std::make_pair(0.0, int64_t{0}));
  EXPECT_EQ(t->LastSpeedCheck, WallTime{});

  // Bytes that arrived while paused are not a rate of the new run.
  t->Status = TaskStatus::kDownloading;
  t->Downloaded.store(5'000'000);
  clock_->Advance(1s);
  peer_->CalculateSpeeds();
  EXPECT_EQ(speedOf(t).first, 0);
  clock_->Advance(1s);
  t->Downloaded.store(5'300'000);
  peer_->CalculateSpeeds();
  // Measured from the restart's own first sample: 5,300,000 - 5,000,000 over 1 s.
  EXPECT_DOUBLE_EQ(speedOf(t).first, 300'000);
}

// Progress is the sum of downloaded bytes over the sum of sizes, for running tasks alone. The
// paused task is in neither sum; its 1,000,000 bytes would push the fraction close to 0.
TEST_F(TaskMonitorTest, GlobalStatusCountsRunningTasksAndClampsProgress) {
  GlobalStatus status;
  m_->SetOnGlobalStatusUpdate(status.Callback());
  TaskPtr a = Add("a", TaskStatus::kDownloading, 4'000);
  TaskPtr b = Add("b", TaskStatus::kDownloading, 0);  // unknown size: its bytes count as its total
  Add("c", TaskStatus::kPaused, 1'000'000);
  a->Downloaded.store(1'000);
  b->Downloaded.store(1'000);
  peer_->CalculateSpeeds();
  // First samples, so the total speed is still 0. Progress is (1,000 + 1,000) / (4,000 + 1,000) =
  // 0.4.
  EXPECT_EQ(status.Get(), std::make_tuple(1, 2, 0.0, 2'000.0 / 5'000.0));

  // Only refreshed samples add to the total speed.
  clock_->Advance(1s);
  a->Downloaded.store(9'000);  // more than its size
  b->Downloaded.store(2'000);
  peer_->CalculateSpeeds();
  // Speed is 8,000 from a plus 1,000 from b. Progress would be 11,000 / 6,000, which is held at 1.
  EXPECT_EQ(status.Get(), std::make_tuple(2, 2, 9'000.0, 1.0));
}

// An exception from a callback must end in one log line and go no further. The clock is not
// advanced here, so the monitor started by SetContext makes no pass of its own and the counts are
// exact.
TEST_F(TaskMonitorTest, PanickingCallbacksLogOnceEachAndTheCallerGoesOn) {
  LogCapture logs;
  m_->SetOnGlobalStatusUpdate([](int, double, double) { throw std::runtime_error("tray gone"); });
  m_->SetEventEmitter([](const std::string&, const Json&) { throw std::runtime_error("window gone"); });
  m_->SetContext(Context::Background());
  TaskPtr t = Add("1", TaskStatus::kQueued);

  peer_->CalculateSpeeds();
  EXPECT_EQ(countPanicLines(logs), 1);
  EXPECT_TRUE(logs.Contains("tray gone"));

  m_->PauseTask("1");
  // The pause took effect although sending its event threw.
  EXPECT_EQ(downloader::ToString(m_->GetTask("1")->Status), "paused");
  m_->EmitLog("a line");
  // One line from the status callback, one from the pause event and one from EmitLog.
  EXPECT_EQ(countPanicLines(logs), 3);
  EXPECT_TRUE(logs.Contains("window gone"));
}

TEST_F(TaskMonitorTest, MonitorTicksOnTheClockAndEndsAtShutdown) {
  RecordingEmitter events;
  GlobalStatus status;
  m_->SetEventEmitter(events.Emitter());
  m_->SetOnGlobalStatusUpdate(status.Callback());
  TaskPtr t = Add("1", TaskStatus::kDownloading, 1'000'000);
  m_->SetContext(Context::Background());
  m_->SetContext(Context::Background());  // starts no second monitor
  // The monitor must be asleep on the fake clock before the time is moved, or its sleep could
  // start after the advance and wait for a second that does not come.
  ASSERT_TRUE(clock_->WaitForSleepers(1));

  clock_->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return count(events, "tasks_updated") == 1; }));
  const Json list = events.Events().back().payload;
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value("id", ""), "1");
  EXPECT_EQ(list[0].value("status", ""), "downloading");
  // Checked without waiting, so within a tick the status callback has to run before the list is
  // sent.
  EXPECT_EQ(std::get<0>(status.Get()), 1);

  // Nothing running: the callback still runs, the list is not sent.
  t->Status = TaskStatus::kPaused;
  ASSERT_TRUE(WaitUntil([&] { return clock_->Sleepers() == 1; }));
  clock_->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return std::get<0>(status.Get()) == 2; }));
  // The monitor being asleep again means its pass is over, so a list it wrongly sent would already
  // be counted below.
  ASSERT_TRUE(WaitUntil([&] { return clock_->Sleepers() == 1; }));
  EXPECT_EQ(count(events, "tasks_updated"), 1u);

  ASSERT_TRUE(m_->Shutdown());
  // No sleeper left means the monitor has stopped waiting on the clock after shutdown.
  EXPECT_TRUE(WaitUntil([&] { return clock_->Sleepers() == 0; }));
}

// The directory of a debug task comes from TMPDIR when the task is injected, and is /tmp when the
// variable is unset; hence one injection under each condition.
TEST_F(TaskMonitorTest, DebugTasksAreKeptInMemoryOnly) {
  RecordingEmitter events;
  m_->SetEventEmitter(events.Emitter());
  m_->SetContext(Context::Background());
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied because setenv may change or invalidate the string getenv returned. After that old_tmp
  // serves only to tell whether the variable was set.
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", "/var/tmp/qorv-debug", 1);
  const WallTime created = WallTime(std::chrono::seconds(1'700'000'123));
  m_->InjectDebugTask("a.iso", "https://example.org/a.iso", 8'000, 2'000, 25, TaskStatus::kFailed,
                      "连接超时", created);
  ::unsetenv("TMPDIR");
  m_->InjectDebugTask("b.zip", "https://example.org/b.zip", 1'000, 0, 0, TaskStatus::kDownloading, "",
                      created);
  if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1);

  // The id is made of the file name and the creation time in nanoseconds: 1,700,000,123 s followed
  // by nine zeros.
  TaskPtr a = m_->GetTask("debug-a.iso-1700000123000000000");
  TaskPtr b = m_->GetTask("debug-b.zip-1700000123000000000");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Path, "/var/tmp/qorv-debug/a.iso");
  EXPECT_EQ(b->Path, "/tmp/b.zip");
  EXPECT_EQ(std::make_tuple(a->FileName, a->URL, a->TotalSize, a->Downloaded.load(), a->Progress),
            std::make_tuple(std::string("a.iso"), std::string("https://example.org/a.iso"), int64_t{8'000},
                            int64_t{2'000}, 25.0));
  EXPECT_EQ(a->ErrorMessage, "连接超时");
  EXPECT_EQ(a->CreatedTime, created);
  ASSERT_TRUE(a->Config);
  EXPECT_EQ(*a->Config, testing::DocumentedDefaultConfig());
  EXPECT_TRUE(events.Events().empty());

  // A running debug task takes part in the monitor's passes.
  peer_->EmitBulkUpdate();
  ASSERT_EQ(count(events, "tasks_updated"), 1u);
  // Injecting sent no event, so this list is the first one recorded. It holds b alone, as a has
  // failed.
  EXPECT_EQ(events.Events()[0].payload[0].value("id", ""), "debug-b.zip-1700000123000000000");
}

// Compares each list, byte for byte, with one encoded from scratch, so anything reused between
// rounds must not show in the output. Rounds are called by hand and the clock stands still, which
// keeps the monitor from adding lists of its own.
TEST_F(TaskMonitorTest, TasksUpdatedIsAFreshEncodingOfTheRunningTasksEveryRound) {
  RecordingEmitter events;
  m_->SetEventEmitter(events.Emitter());
  m_->SetContext(Context::Background());
  TaskPtr a = Add("a", TaskStatus::kDownloading, 1 << 20);
  TaskPtr b = Add("b", TaskStatus::kDownloading, 1 << 20);
  Add("idle", TaskStatus::kPaused, 1 << 20);
  // Each round must send what encoding every running task's copy gives.
  auto round = [&](std::vector<std::string> ids) {
    const size_t before = count(events, "tasks_updated");
    peer_->EmitBulkUpdate();
    if (ids.empty()) {
      EXPECT_EQ(count(events, "tasks_updated"), before);
      return;
    }
    // A failed ASSERT leaves only this lambda, not the test, and needs the lambda to return void.
    ASSERT_EQ(count(events, "tasks_updated"), before + 1);
    Json fresh = Json::array();
    for (const auto& id : ids) fresh.push_back(downloader::ToJson(*m_->GetTask(id)));
    EXPECT_EQ(events.Events().back().payload.dump(), fresh.dump());
  };
  round({"a", "b"});
  round({"a", "b"});  // nothing changed
  // The byte counter is changed outside Update and the speed inside it; the next list must show
  // both.
  a->Downloaded.fetch_add(1000);
  a->Update([](downloader::DownloadTask& t) { t.Speed = 5000; });
  round({"a", "b"});
  // A probing task still counts as running, so b stays listed. The quotes in the ETag also have to
  // be escaped in the JSON.
  b->Update([](downloader::DownloadTask& t) {
    t.ETag = "\"v2\"";
    t.Status = TaskStatus::kProbing;
  });
  round({"a", "b"});
  // b stops: it leaves the event; the round after a gone task still matches.
  b->SetStatusAndError(TaskStatus::kFailed, "断开");
  round({"a"});
  a->SetStatus(TaskStatus::kPaused);
  // With nothing running no event is sent at all, not an empty list.
  round({});
  b->SetStatus(TaskStatus::kDownloading);
  round({"b"});
  EXPECT_EQ(peer_->LastTasksUpdatedRound().encoded, 1u);
}

// A real download under a slow server, so the monitor ticks while it runs.
class TaskEventOrderTest : public testing::TaskRunTest {
 protected:
  // Slow enough that 3 MiB over one connection take about three seconds, which leaves room for
  // ticks. The limit holds for each connection, so the test also asks for a single thread.
  std::string LimitRate() const override { return "1m"; }
};

TEST_F(TaskEventOrderTest, OneDownloadIsCreatedStartedProgressesAndCompletes) {
  const std::string url = Serve("slow.bin", testing::RandomBytes(3 << 20, 7));
  config::DownloadConfig one = Threads(1);
  auto task = manager_->CreateTask(url, "", &one);
  ASSERT_TRUE(task) << task.error().Message();
  const std::string id = (*task)->ID;
  ASSERT_TRUE(manager_->StartTask(id));
  ASSERT_TRUE(WaitStatus(id, "completed"));
  // The status can read completed before its event has been recorded, so wait for the three
  // expected ones: paused, downloading, completed.
  ASSERT_TRUE(WaitUntil([&] { return events_.Statuses(id).size() >= 3; }));

  // Where each kind of event of this task first and last appears.
  std::vector<std::string> kinds;
  // Flattens both event types into one sequence: the task's own events appear as their status, and
  // each list containing the task as progress.
  for (const auto& e : events_.Events()) {
    if (e.name == "task_updated" && e.payload.value("id", "") == id) {
      kinds.push_back(e.payload.value("status", ""));
    } else if (e.name == "tasks_updated") {
      for (const auto& t : e.payload) {
        if (t.value("id", "") == id) kinds.push_back("progress");
      }
    }
  }
  // Gives kinds.size() for a kind that is absent, which is why the progress check below compares
  // with the size.
  auto first = [&](const std::string& k) {
    return std::find(kinds.begin(), kinds.end(), k) - kinds.begin();
  };
  // base() of a reverse iterator points one past the element found, hence the - 1. In paused,
  // progress, completed the last progress is at 1; an absent kind gives -1.
  auto last = [&](const std::string& k) {
    return std::find(kinds.rbegin(), kinds.rend(), k).base() - kinds.begin() - 1;
  };
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "paused");  // created
  EXPECT_LT(first("paused"), first("downloading"));
  ASSERT_LT(first("progress"), static_cast<long>(kinds.size())) << "no tasks_updated while it ran";
  EXPECT_LT(first("downloading"), first("progress"));
  // An absent progress would pass here with -1, so this relies on the ASSERT above having found
  // one.
  EXPECT_LT(last("progress"), first("completed"));
  EXPECT_EQ(kinds.back(), "completed");
}

}  // namespace
}  // namespace qorv::manager
