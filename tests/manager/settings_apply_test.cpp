/*
 * Saves settings through a real DownloadManager with fakes for launch at login and BitTorrent, and
 * checks which steps a save takes and in what order. The fakes write to one shared journal, so a
 * test can compare the sequence across both of them. The speed limiter leaves no journal entry and
 * is read through the test peer instead. Further tests cover what remains after a failed save,
 * refusal after shutdown, normalised values, and saves that run at the same time.
 */
#include "manager/settings_apply.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "config/data_dir.h"
#include "manager/download_manager.h"
#include "manager_test_peer.h"
#include "support/temp_dir.h"
#include "torrent/core/error.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;

// What the fakes saw, in the order they saw it.
class Journal {
 public:
  void Add(std::string entry) {
    // Saves may run on several threads in one test, so entries can arrive at the same time.
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Empties the journal while reading it, so each check sees only what happened since the
    // previous Take. Tests use this to discard the entries of a preparing save.
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class RecordingLaunchAtLogin : public LaunchAtLogin {
 public:
  explicit RecordingLaunchAtLogin(Journal& journal) : journal_(journal) {}
  Status Apply(bool enabled) const override {
    journal_.Add(fmt::format("launch={}", enabled));
    // Lets a test hold one save inside its launch-at-login step.
    if (hold) hold(enabled);
    return Ok();
  }
  // Called on the thread that saves. Leave it empty for no waiting, and set it before any save
  // starts.
  std::function<void(bool)> hold;

 private:
  Journal& journal_;
};

// Plays the BitTorrent side of a save. It journals the calls that do something and succeeds by
// itself except for a blocklist path containing "missing"; the two reconfigure calls return
// whatever their callback returns.
class RecordingBT : public BTSettingsTarget {
 public:
  explicit RecordingBT(Journal& journal) : journal_(journal) {}
  std::shared_mutex& ConfigMutex() override { return mu_; }
  // Has three outcomes, all journalled first. A path containing "missing" fails, an empty path
  // succeeds with an empty optional, meaning there is no list to install, and other paths give an
  // empty prepared list.
  Result<std::optional<torrent::PreparedIPBlocklist>> PrepareBlocklist(std::string_view path) override {
    journal_.Add(fmt::format("prepare '{}'", path));
    if (path.find("missing") != std::string_view::npos) return Fail(Error::New("open blocklist: No such file"));
    if (path.empty()) return std::optional<torrent::PreparedIPBlocklist>();
    return std::optional<torrent::PreparedIPBlocklist>(torrent::PreparedIPBlocklist{});
  }
  bool HasTaskManager() const override { return has_task_manager; }
  Status ReconfigureEngine(const torrent::EngineReconfigureOptions& opts) override {
    // Written before the callback runs, so anything the callback journals comes after the engine
    // entry. The resume value is recorded because it is what separates a restart from a plain
    // stop.
    journal_.Add(fmt::format("engine active={} resume={}", opts.max_active_tasks, opts.resume_active));
    return opts.apply();
  }
  Status ReconfigureInspectors(const std::function<Status()>& apply) override {
    journal_.Add("inspectors");
    return apply();
  }
  Status UpdateRateLimits(int64_t download, int64_t upload) override {
    journal_.Add(fmt::format("rates {} {}", download, upload));
    return Ok();
  }
  void SetMaxActiveTasks(int limit, bool schedule) override {
    journal_.Add(fmt::format("active {} {}", limit, schedule));
  }
  void InstallBlocklist(const torrent::PreparedIPBlocklist&) override { journal_.Add(locked("blocklist")); }
  void ReplacePeerFilter(const config::BTSettings&) override { journal_.Add(locked("peer filter")); }
  void ConfigureSubscriptions(const config::BTSettings&) override { journal_.Add(locked("subscriptions")); }

  bool has_task_manager = true;

 private:
  // The installations must run with the configuration lock held for
  // writing: a reader cannot get in.
  std::string locked(std::string what) {
    if (mu_.try_lock_shared()) {
      mu_.unlock_shared();
      return what + " (unlocked!)";
    }
    return what;
  }
  Journal& journal_;
  std::shared_mutex mu_;
};

class SettingsApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    // The result is ignored because a test may already have shut the manager down itself.
    if (m_) (void)m_->Shutdown();
  }
  void Open() {
    DownloadManagerOptions o;
    o.data_dir = dir_.path();
    o.clock = clock_;
    o.launch_at_login = launch_;
    m_ = DownloadManager::Create(o);
    // The target has to be in place before the first save, or the BitTorrent steps would not reach
    // the journal. The manager is given a plain pointer, so bt_ must outlive it.
    DownloadManagerTestPeer(*m_).SetBTSettingsTarget(&bt_);
  }
  config::AppSettings Current() { return m_->GetSettings(); }

  // Declared first and so destroyed last, after the manager that keeps its files in this folder.
  qorv::testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Must stay above launch_ and bt_, which hold references to it, and those must stay above m_.
  // Members are destroyed in reverse order, so the manager goes before the fakes it calls.
  Journal journal_;
  std::shared_ptr<RecordingLaunchAtLogin> launch_ = std::make_shared<RecordingLaunchAtLogin>(journal_);
  RecordingBT bt_{journal_};
  std::unique_ptr<DownloadManager> m_;
};

// ---- the step order, one row per kind of change ----

struct StepCase {
  std::string name;
  std::function<void(config::AppSettings&)> before;  // saved first, not journalled
  std::function<void(config::AppSettings&)> change;
  bool has_task_manager = true;
  // The complete expected journal of the save. An additional step fails the case just as a missing
  // one does.
  std::vector<std::string> steps;
};

// Both calls in the password case produce the same preset apart from the password, so that is the
// only difference between the stored and the new settings.
void strictSOCKS5(config::AppSettings& s, const std::string& password) {
  s.ProxyPresets = {config::ProxyPreset{"tunnel", config::ProxyType::kSOCKS5, "127.0.0.1", 1080, "u", password}};
  s.BT.ProxyPreset = "tunnel";
  s.BT.PreventDirectConnections = true;
}

class SettingsStepOrderTest : public SettingsApplyTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(SettingsStepOrderTest, AppliesInOrderAndReconfiguresOnlyWhatTheChangeNeeds) {
  const StepCase& c = GetParam();
  // Set before the preparing save as well, so both saves of a case see the same engine state.
  bt_.has_task_manager = c.has_task_manager;
  if (c.before) {
    config::AppSettings s = Current();
    c.before(s);
    ASSERT_TRUE(m_->SaveSettings(&s));
    // Drops the entries of the preparing save, leaving only those of the change under test.
    journal_.Take();
  }
  // Read again after the preparing save, so the change is applied on top of what that save stored.
  config::AppSettings s = Current();
  if (c.change) c.change(s);
  ASSERT_TRUE(m_->SaveSettings(&s));
  EXPECT_EQ(journal_.Take(), c.steps);
  config::AppSettings stored = Current();
  EXPECT_EQ(stored.BT, s.BT);
  // Checked in every case, since the global limit must follow the record even when the BitTorrent
  // steps have nothing to do with it.
  EXPECT_EQ(DownloadManagerTestPeer(*m_).GlobalLimiter()->GetLimit(), s.SpeedLimit);
}

// The two installations that every row expects, including the one where nothing changed.
const std::vector<std::string> kStore = {"peer filter", "subscriptions"};

// Joins lists rather than single strings so that kStore can stand between literal entries. For
// example, {{"a"}, kStore, {"b"}} gives a, peer filter, subscriptions, b.
std::vector<std::string> steps(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In all rows the blocklist is prepared first and launch at login follows. When the engine is
// reconfigured, the active limit travels in its options and no separate active entry appears; with
// a task manager but no engine change, the limit is set by its own call. Without a task manager
// neither entry appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsStepOrderTest,
    ::testing::Values(
        StepCase{"NothingChangedStillSetsTheActiveLimit", nullptr, nullptr, true,
                 steps({{"prepare ''", "launch=false"}, kStore, {"active 5 true"}})},
        StepCase{"RateOnlyChangeKeepsTheEngine", nullptr,
                 [](config::AppSettings& s) {
                   // The two limits go different ways: the BitTorrent one shows up as "rates 1000
                   // 0", while SpeedLimit reaches only the global limiter and is checked there.
                   s.BT.MaxDownloadSpeed = 1000;
                   s.SpeedLimit = 2048;
                 },
                 true, steps({{"prepare ''", "launch=false"}, kStore, {"rates 1000 0", "active 5 true"}})},
        StepCase{"ActiveLimitOnlyChange", nullptr, [](config::AppSettings& s) { s.BT.MaxActiveTasks = 9; }, true,
                 steps({{"prepare ''", "launch=false"}, kStore, {"active 9 true"}})},
        StepCase{"EngineOnlySettingKeepsTheInspectors", nullptr,
                 [](config::AppSettings& s) { s.BT.ListenPort = 51413 + 7; }, true,
                 steps({{"prepare ''", "launch=false", "engine active=5 resume=true"}, kStore})},
        StepCase{"SharedSettingRebuildsEngineAndInspectors", nullptr,
                 [](config::AppSettings& s) { s.BT.EnableDHT = !s.BT.EnableDHT; }, true,
                 steps({{"prepare ''", "launch=false", "engine active=5 resume=true", "inspectors"}, kStore})},
        StepCase{"TurningBitTorrentOffStopsWithoutRestart", nullptr,
                 [](config::AppSettings& s) { s.BT.Enabled = false; }, true,
                 steps({{"prepare ''", "launch=false", "engine active=5 resume=false", "inspectors"}, kStore})},
        StepCase{"WithoutATaskManagerOnlyTheInspectorsChange", nullptr,
                 [](config::AppSettings& s) { s.BT.Enabled = false; }, false,
                 steps({{"prepare ''", "launch=false", "inspectors"}, kStore})},
        StepCase{"StrictProxyPasswordChangeRebuildsEverything",
                 [](config::AppSettings& s) { strictSOCKS5(s, "old"); },
                 [](config::AppSettings& s) { strictSOCKS5(s, "new"); }, true,
                 steps({{"prepare ''", "launch=false", "engine active=5 resume=true", "inspectors"}, kStore})},
        StepCase{"NewBlocklistIsInstalledAfterTheStore", nullptr,
                 [](config::AppSettings& s) {
                   // Changes launch at login in the same save to show the distance between the two
                   // blocklist steps: preparing comes before it, installing after it.
                   s.BT.IPBlocklistPath = "/srv/lists/peers.p2p";
                   s.LaunchAtLogin = true;
                 },
                 true,
                 steps({{"prepare '/srv/lists/peers.p2p'", "launch=true", "blocklist"}, kStore, {"active 5 true"}})}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// ---- failures ----

TEST_F(SettingsApplyTest, AMissingBlocklistFailsBeforeAnythingIsTouched) {
  const config::AppSettings before = Current();
  config::AppSettings s = before;
  s.BT.IPBlocklistPath = "/srv/missing.p2p";
  // These two changes are valid on their own. They are here so that a step taken too early would
  // show in the journal or in the limiter.
  s.LaunchAtLogin = true;
  s.SpeedLimit = 4096;
  Status st = m_->SaveSettings(&s);
  ASSERT_FALSE(st);
  EXPECT_EQ(torrent::ErrorCodeOf(st.error()), "BT_IP_BLOCKLIST_ERROR");
  const torrent::CodedError* coded = torrent::CodedErrorOf(st.error());
  EXPECT_EQ(coded->operation, "save_bt_settings");
  EXPECT_EQ(coded->path, "/srv/missing.p2p");
  // Preparing is the last thing that happens. A path that cannot be read must stop the save before
  // launch at login is applied.
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"prepare '/srv/missing.p2p'"}));
  EXPECT_EQ(DownloadManagerTestPeer(*m_).GlobalLimiter()->GetLimit(), before.SpeedLimit);
  EXPECT_EQ(Current(), before);
}

TEST_F(SettingsApplyTest, AnUnwritableSettingsFileRevertsLaunchAtLoginAndKeepsTheNewSpeedLimit) {
  const config::AppSettings before = Current();
  // A folder where the settings file should be: every write fails, even as root.
  const std::string path = dir_.File(config::kSettingsFileName);
  // Clears a settings file that may already exist, as a directory cannot be created over it.
  std::filesystem::remove(path);
  ASSERT_TRUE(std::filesystem::create_directory(path));
  config::AppSettings s = before;
  s.LaunchAtLogin = true;
  s.SpeedLimit = 4096;
  s.BT.MaxDownloadSpeed = 1000;
  Status st = m_->SaveSettings(&s);
  ASSERT_FALSE(st);
  // Launch at login is applied before the file is written, so the failed write is followed by a
  // second call with the old value. No rates entry appears although that limit changed too,
  // because the running BitTorrent side is updated only after a successful write.
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"prepare ''", "launch=true", "launch=false"}));
  // The limiter is set before the write and is not put back, so after this failure it holds 4096
  // while the record still has the old limit.
  EXPECT_EQ(DownloadManagerTestPeer(*m_).GlobalLimiter()->GetLimit(), 4096);
  EXPECT_EQ(Current(), before);
}

TEST_F(SettingsApplyTest, RefusedOnceShutdownBeganAndWithoutARecord) {
  Status st = m_->SaveSettings(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "设置不能为空");
  ASSERT_TRUE(m_->Shutdown());
  // Reading the settings still works after shutdown; only saving is refused.
  config::AppSettings s = Current();
  st = m_->SaveSettings(&s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "应用正在退出或重置，无法保存设置");
  // Covers both refused saves: neither got as far as preparing the blocklist.
  EXPECT_TRUE(journal_.Take().empty());
}

TEST_F(SettingsApplyTest, CategoriesAndResourceLimitsAreNormalisedBeforeTheyAreStored) {
  config::AppSettings s = Current();
  s.FileCategories.clear();
  // Above the accepted range, as is the cache size below. Such values are lowered to the maximum,
  // 100 to 64 and 9000 to 4096, and the save succeeds instead of being refused.
  s.DefaultThreads = 100;
  s.DiskCacheSize = 9000;
  ASSERT_TRUE(m_->SaveSettings(&s));
  const config::AppSettings stored = Current();
  EXPECT_EQ(stored.FileCategories.size(), 7u);
  EXPECT_EQ(stored.DefaultThreads, 64);
  EXPECT_EQ(stored.DiskCacheSize, 4096);
  // The file holds what the live record holds.
  auto reread = config::SettingsManager::NewSettingsManagerWithPath(dir_.File(config::kSettingsFileName));
  // Reads the file through a second settings manager, so the comparison does not depend on
  // anything the first one holds in memory.
  EXPECT_EQ(reread->Get(), stored);
}

// ---- serialised saves ----

TEST_F(SettingsApplyTest, ConcurrentSavesEndInOneSavesState) {
  // The first save is held inside its launch-at-login step while the
  // second one tries to run; without the save lock the second would set
  // launch at login, limiter and record in between.
  std::promise<void> first_inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  launch_->hold = [&](bool enabled) {
    // Only the first call that enables launch at login stops here. The exchange lets a single
    // thread through to set_value, which throws if a promise is set twice.
    if (enabled && !held.exchange(true)) {
      first_inside.set_value();
      released.wait();
    }
  };
  config::AppSettings a = Current();
  a.LaunchAtLogin = true;
  a.SpeedLimit = 1111;
  // Taken before either save runs, so both records start from the same settings and differ only in
  // these two fields.
  config::AppSettings b = Current();
  b.LaunchAtLogin = false;
  b.SpeedLimit = 2222;
  auto first = std::async(std::launch::async, [&] { return m_->SaveSettings(&a); });
  // Waits until the first save is inside its launch step. Starting the second one earlier could
  // let it win the lock, and the order checked below would no longer hold.
  first_inside.get_future().wait();
  std::promise<void> second_started;
  auto second = std::async(std::launch::async, [&] {
    second_started.set_value();
    return m_->SaveSettings(&b);
  });
  // Shows only that the second thread is running, not that its save has begun. The admitted count
  // polled next closes that gap.
  second_started.get_future().wait();
  // Both saves are admitted: the second one's next step is the save lock,
  // and it must wait there for the first.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (DownloadManagerTestPeer(*m_).AdmittedOperations() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(DownloadManagerTestPeer(*m_).AdmittedOperations(), 2);
  // A zero wait asks for the state without blocking. The second save is admitted but must not have
  // finished while the first is held.
  EXPECT_NE(second.wait_for(0s), std::future_status::ready) << "the second save ran past the held first one";
  // Has to come before the two get calls, which would otherwise wait for a save that nothing lets
  // go.
  release.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());

  const std::vector<std::string> j = journal_.Take();
  std::vector<std::string> launches;
  for (const auto& e : j) {
    // Keeps only the launch entries, as the other steps of a save are covered by the step order
    // cases.
    if (e.starts_with("launch=")) launches.push_back(e);
  }
  EXPECT_EQ(launches, (std::vector<std::string>{"launch=true", "launch=false"}));
  // The record, the launch flag and the limiter must all come from the second save. A mix such as
  // limit 2222 with launch still on would mean that the saves had interleaved.
  EXPECT_EQ(Current().SpeedLimit, 2222);
  EXPECT_FALSE(Current().LaunchAtLogin);
  EXPECT_EQ(DownloadManagerTestPeer(*m_).GlobalLimiter()->GetLimit(), 2222);
}

TEST_F(SettingsApplyTest, TakeoverFilterSavesCompareTheirBaseAtomically) {
  // The time of the last change serves as the version: a save names the one it started from and is
  // refused if the stored one differs.
  const std::string base = Current().ExtensionTakeoverFilter.UpdatedAt;
  config::ExtensionTakeoverFilterSettings filter = Current().ExtensionTakeoverFilter;
  filter.BlacklistEnabled = !filter.BlacklistEnabled;

  // A stale base: the stored filter comes back with the resync error.
  auto stale = m_->SaveExtensionTakeoverFilter(base + "x", filter);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "浏览器接管过滤规则已被主程序更新，请重新同步后再保存");
  EXPECT_EQ(stale.error().Code(), ErrorCode::kConflict);
  // The error carries the stored filter, so a caller can resync from it without a second request.
  const auto* conflict = stale.error().As<TakeoverFilterConflict>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->stored, Current().ExtensionTakeoverFilter);

  // Two saves from the same (current) base at once: exactly one passes.
  clock_->Advance(1500ms);
  // The spaces around the base show that it is trimmed before the comparison. Both threads send
  // this same base.
  auto save = [&] { return m_->SaveExtensionTakeoverFilter("  " + base + " ", filter); };
  auto one = std::async(std::launch::async, save);
  auto two = std::async(std::launch::async, save);
  auto r1 = one.get();
  auto r2 = two.get();
  // Which save wins is left open, but exactly one must. The first to finish changes UpdatedAt,
  // which makes the base of the other one stale. The lines below also need this, as they take a
  // value from one result and an error from the other.
  ASSERT_NE(r1.has_value(), r2.has_value());
  const auto& saved = r1 ? *r1 : *r2;
  const Error& refused = r1 ? r2.error() : r1.error();
  EXPECT_EQ(refused.Code(), ErrorCode::kConflict);
  EXPECT_NE(refused.As<TakeoverFilterConflict>(), nullptr);
  // The stamp comes from the fake clock, which was moved on by 1500 ms before the saves. The half
  // second is written as .5 without trailing zeros.
  EXPECT_EQ(saved.UpdatedAt, "2023-11-14T22:13:21.5Z");
  EXPECT_EQ(saved.BlacklistEnabled, filter.BlacklistEnabled);
  EXPECT_EQ(Current().ExtensionTakeoverFilter, saved);
}

}  // namespace
}  // namespace qorv::manager
