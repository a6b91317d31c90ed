// The manager's BitTorrent facade over a real task database, with a fake
// download engine (torrent/support/bt_fakes.h) and, where the magnet side
// matters, a scripted metadata service.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/file_util.h"
#include "manager/lmdb_task_store.h"
#include "manager/bt_discovery.h"
#include "manager/download_manager.h"
#include "support/temp_dir.h"
#include "torrent/core/error.h"
#include "torrent/engine/inspector_client.h"
#include "torrent/support/bt_fakes.h"
#include "torrent/support/torrent_maker.h"
#include "manager_test_peer.h"

namespace qorv::manager {
namespace {

using torrent::CodedErrorOf;

// code, operation and message of a coded failure.
void expectCoded(const Error& err, std::string_view code, std::string_view operation, std::string_view message,
                 const std::string& trace = "") {
  // The trace text is added to failures raised below, so a table-driven test can pass its case
  // name. The ASSERT ends this helper alone: the calling test carries on after a failure here.
  SCOPED_TRACE(trace);
  const torrent::CodedError* c = CodedErrorOf(err);
  ASSERT_NE(c, nullptr) << err.Message();
  EXPECT_EQ(c->code, code);
  // An empty operation or message means "not checked", so callers pass "" where the code alone
  // matters. An error whose operation is really empty can't be asserted this way.
  if (!operation.empty()) { EXPECT_EQ(c->operation, operation); }
  if (!message.empty()) { EXPECT_EQ(c->Message(), message); }
}

// A metadata service that answers from a script and records the calls.
class ScriptedMetadata final : public BTMetadataService {
 public:
  Result<BTMetadataPreview> InspectTorrentFile(const std::string& path) override {
    record("inspect_file " + path);
    return preview();
  }
  Result<BTMetadataPreview> InspectTorrentBytes(std::string_view) override {
    record("inspect_bytes");
    return preview();
  }
  Result<std::string> StartMagnetInspectionWithOptions(const MagnetInspectionRequest& r) override {
    // The flag is formatted as text, giving "start true" or "start false". The magnet itself is
    // left out of the record.
    record(fmt::format("start {}", r.AllowPublicDiscovery));
    return std::string("insp-1");
  }
  Result<BTMetadataPreview> WaitInspection(const ContextPtr& ctx, const std::string& id) override {
    record("wait " + id);
    // The call is recorded before the context is checked, so a cancelled wait still shows up in
    // Calls(). The context is dereferenced, so callers have to pass a real one.
    if (ctx->Done()) return Fail(torrent::NewErrorText(torrent::kErrInspectionCancelled, "wait_inspection", "", "", "ctx"));
    return preview();
  }
  Status CancelInspection(const std::string& id) override {
    record("cancel " + id);
    return Ok();
  }
  Result<BTMetadataPreview> GetPreview(const std::string& token) override {
    record("get " + token);
    return preview();
  }
  Result<std::shared_ptr<const torrent::PreviewSource>> ResolvePreview(const std::string& token) override {
    record("resolve " + token);
    // Resolving fails for every token, "tok" included, so tests that need a preview with real
    // metainfo behind it use the default service.
    return Fail(torrent::NewErrorText(torrent::kErrPreviewNotFound, "resolve_preview", "", "", "none"));
  }
  void RemovePreview(const std::string& token) override { record("remove " + token); }
  Status ReconfigureInspectors(const std::function<Status()>& commit) override {
    record("reconfigure_inspectors");
    // The commit step belongs to the caller and has to run here. Its status is handed back
    // unchanged, so a failed commit is reported as a failed reconfiguration.
    return commit();
  }
  Status Close() override {
    record("close");
    return Ok();
  }

  std::vector<std::string> Calls() const {
    // A copy is returned, so a test can compare the list after the lock is gone while other calls
    // are still being recorded.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Filled in by the fixture's factory. Tests call functions in it directly, such as
  // duplicate_lookup and private_factory, to check what the manager supplies to its metadata
  // service.
  BTMetadataServiceDeps deps;

 private:
  Result<BTMetadataPreview> preview() { return BTMetadataPreview{.Token = "tok"}; }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Mutable because Calls() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// An inspector that "fetches" fixed metainfo bytes.
class FixedInspector final : public torrent::InspectorClient {
 public:
  // The bytes are copied in at construction and stay const, so fetches need no lock. Changing the
  // fixture's inspector_bytes_ later has no effect on an inspector that already exists.
  explicit FixedInspector(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::string> FetchMetainfo(const ContextPtr&, const std::string&) override { return bytes_; }
  Status Close() override { return Ok(); }

 private:
  const std::string bytes_;
};

// UI events as the emitter receives them.
class EventLog {
 public:
  EventEmitter Emitter() {
    // The callback keeps a raw pointer to this log, so the log has to stay alive for as long as
    // the callback can run.
    return [this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(name, payload);
      cv_.notify_all();
    };
  }
  // The last payload of `name` that satisfies pred, waiting up to 5 s.
  std::optional<Json> WaitFor(const std::string& name, const std::function<bool(const Json&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    // The predicate is tested before the first sleep, so an event that arrived before this call is
    // found too. It runs again on each wake-up with mu_ held, which means pred must not call back
    // into the log. On timeout the result stays empty.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->first == name && pred(it->second)) {
          found = it->second;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == name; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Each test gets its own data folder and creates managers over it with Build(). The builders
// installed there put fakes in place of the engine and the inspectors and keep the configs they
// were given, so a test can see what the manager asked for. The folder outlives a single manager,
// which lets a test build a second one over the same task database.
class BTFacadeTest : public ::testing::Test {
 protected:
  // A manager over the test's data folder; `bt` is merged into the default
  // bt_settings (BitTorrent on).
  std::unique_ptr<DownloadManager> Build(const Json& bt = Json::object(), bool scripted_metadata = false,
                                         const Json& top = Json::object()) {
    // Keys are layered: `top` is the base, its bt_settings is replaced whole by the defaults, then
    // entries of `bt` override those one by one. Passing {"ip_blocklist_path", p} therefore leaves
    // "enabled" at true.
    Json settings = top;
    settings["bt_settings"] = Json{{"enabled", true}, {"tracker_subscriptions_enabled", false}};
    for (auto& [k, v] : bt.items()) settings["bt_settings"][k] = v;
    // Settings go straight into the file before the manager exists, so they skip the checks a save
    // makes. A later Build() replaces this file but leaves the task database in the folder alone.
    dir_.Write("qorv_settings.json", settings.dump());
    DownloadManagerOptions o;
    o.headless = false;
    o.data_dir = dir_.path();
    o.bt_engine_builder = [this](torrent::LibtorrentEngineConfig cfg) -> Result<std::shared_ptr<torrent::DownloadEngine>> {
      std::lock_guard lock(mu_);
      // One entry is kept for each engine built, so the size of configs_ is the number of engines
      // built so far and its last entry belongs to engine_.
      configs_.push_back(std::move(cfg));
      engine_ = std::make_shared<torrent::testing::FakeEngine>();
      // The fixture keeps a share of the engine, so a test can still read its counters after the
      // manager has closed it and let go.
      return std::shared_ptr<torrent::DownloadEngine>(engine_);
    };
    o.bt_inspector_builder = [this](torrent::LibtorrentInspectorConfig cfg) -> Result<torrent::InspectorClientPtr> {
      std::lock_guard lock(mu_);
      inspector_configs_.push_back(std::move(cfg));
      return torrent::InspectorClientPtr(std::make_shared<FixedInspector>(inspector_bytes_));
    };
    if (scripted_metadata) {
      o.bt_metadata_factory = [this](BTMetadataServiceDeps deps) -> std::unique_ptr<BTMetadataService> {
        auto service = std::make_unique<ScriptedMetadata>();
        service->deps = std::move(deps);
        // The manager takes ownership of the service, leaving a plain pointer here. It is good for
        // as long as that manager lives; another Build() with scripted_metadata points it at the
        // new service.
        metadata_ = service.get();
        return service;
      };
    }
    return DownloadManager::Create(std::move(o));
  }
  void SetBT(DownloadManager& m, const std::function<void(config::AppSettings&)>& edit) {
    // The edit is made on a copy of the current settings and handed to the settings store
    // directly, not through SaveSettings. Tests about what a save does to the running engine call
    // SaveSettings instead.
    auto next = std::make_unique<config::AppSettings>(m.GetSettings());
    edit(*next);
    auto st = DownloadManagerTestPeer(m).Settings().Update(std::move(next));
    ASSERT_TRUE(st) << st.error().Message();
  }
  // The default hybrid flavor has both a v1 and a v2 info hash, which tests comparing info_hash_v2
  // rely on. The tracker address is on the loopback interface.
  torrent::testing::GeneratedTorrent MakeTorrent(torrent::testing::Flavor flavor = torrent::testing::Flavor::kHybrid) {
    torrent::testing::TorrentRecipe r;
    r.flavor = flavor;
    r.single_file = true;
    r.files = {{"", 70000}};
    r.tracker_tiers = {{"http://127.0.0.1:1/announce"}};
    return torrent::testing::MakeTorrent(r, dir_.File("content"));
  }
  std::string SaveRoot() { return dir_.File("downloads"); }

  qorv::testing::TempDir dir_;
  std::mutex mu_;
  std::vector<torrent::LibtorrentEngineConfig> configs_;  // guarded by mu_
  std::vector<torrent::LibtorrentInspectorConfig> inspector_configs_;  // guarded by mu_
  std::string inspector_bytes_;  // what every inspector fetches
  std::shared_ptr<torrent::testing::FakeEngine> engine_;  // guarded by mu_
  ScriptedMetadata* metadata_ = nullptr;
};

TEST_F(BTFacadeTest, TorrentBytesBecomeAStoredTaskThatReachesTheUIAndSurvivesARestart) {
  auto g = MakeTorrent();
  std::string id;
  // Declared outside the block so that it outlives the manager that sends events into it.
  EventLog events;
  {
    auto m = Build(Json{{"global_trackers", {"https://tracker.example/announce", "udp://u.example:1"}},
                        {"seed_after_download", true},
                        {"default_seed_ratio", 1.5}});
    ASSERT_TRUE(m->HasBitTorrent());
    m->SetContext(nullptr);
    m->SetEventEmitter(events.Emitter());

    auto preview = m->InspectBTTorrentBytes(g.metainfo);
    ASSERT_TRUE(preview) << preview.error().Message();
    EXPECT_EQ(preview->Meta.InfoHashV1, g.info_hash_v1);
    // Reading a preview doesn't use it up: the same token still creates the task just below.
    ASSERT_TRUE(m->GetBTMetadataPreview(preview->Token));

    // The request names no seeding options, so the enabled flag and the ratio of 1.5 checked below
    // can come from nowhere but the settings given to Build().
    auto task = m->CreateBTTask(torrent::AddTaskRequest{.PreviewToken = preview->Token, .SaveRoot = SaveRoot()});
    ASSERT_TRUE(task) << task.error().Message();
    id = task->ID;
    EXPECT_EQ(task->Status, "paused");
    EXPECT_TRUE(task->Seed.Enabled);
    EXPECT_EQ(task->Seed.MaxRatio, 1.5);
    // The task was made from the preview, which is released.
    expectCoded(m->GetBTMetadataPreview(preview->Token).error(), torrent::kErrPreviewNotFound, "get_preview", "");

    // Matching on the id skips updates about anything else, and waiting allows for an event
    // delivered after CreateBTTask has returned.
    auto summary = events.WaitFor("bt_task_updated", [&](const Json& j) { return j["id"] == id; });
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["status"], "paused");
    EXPECT_TRUE(summary->contains("progress"));
    EXPECT_FALSE(summary->contains("files"));  // the short form

    // Starting builds the engine through the factory, with the global
    // trackers the settings give at each call.
    ASSERT_TRUE(m->StartBTTask(id));
    {
      // The lock is confined to this block because the engine builder takes the same non-recursive
      // mutex: holding it across later manager calls could deadlock.
      std::lock_guard lock(mu_);
      // The size is asserted, not just expected, since the lines below index the first entry. The
      // provider is likewise checked before it is called, because calling an empty std::function
      // throws.
      ASSERT_EQ(configs_.size(), 1u);
      ASSERT_TRUE(configs_[0].GlobalTrackerProvider);
      EXPECT_NE(configs_[0].IPBlocklist, nullptr);
      EXPECT_NE(configs_[0].PeerFilter, nullptr);
      EXPECT_FALSE(configs_[0].Proxy);
      EXPECT_EQ(configs_[0].GlobalTrackerProvider(),
                (std::vector<std::string>{"https://tracker.example/announce", "udp://u.example:1"}));
    }
    ASSERT_TRUE(m->PauseBTTask(id));
    auto tasks = m->GetBTTasks();
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].Status, "paused");
    // The first manager is shut down and then destroyed at the end of the block, before a second
    // one opens the same folder.
    ASSERT_TRUE(m->Shutdown());
  }
  auto again = Build();
  auto task = again->GetBTTask(id);
  ASSERT_TRUE(task) << task.error().Message();
  // The second manager has not inspected anything, so the hash must have come from the stored
  // record.
  EXPECT_EQ(task->InfoHashV2, g.info_hash_v2);

  // Deleting sends the new list as full records.
  again->SetContext(nullptr);
  EventLog later;
  again->SetEventEmitter(later.Emitter());
  auto deleted = again->DeleteBTTask(torrent::DeleteTaskRequest{.ID = id});
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_TRUE(deleted->RecordDeleted);
  // The deleted task was the sole one, so the new list is an empty array. Checking is_array()
  // first keeps an empty object or null from passing.
  EXPECT_TRUE(later.WaitFor("bt_tasks_updated", [](const Json& j) { return j.is_array() && j.empty(); }));
  expectCoded(again->GetBTTask(id).error(), torrent::kErrTaskNotFound, "get_bt_task", "BT 任务不存在");
  EXPECT_EQ(CodedErrorOf(again->GetBTTask(id).error())->task_id, id);
}

TEST_F(BTFacadeTest, AMagnetIsInspectedAndItsPreviewBecomesATask) {
  auto g = MakeTorrent(torrent::testing::Flavor::kV1);
  // Has to be set before the inspection starts, because the inspector builder copies these bytes
  // when it is called.
  inspector_bytes_ = g.metainfo;
  auto m = Build();
  const std::string magnet =
      "magnet:?xt=urn:btih:" + g.info_hash_v1 + "&dn=content&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce";
  // Starting hands back an inspection id, and the preview comes from waiting on that id. A refusal
  // can come from either step, so both results are checked.
  auto id = m->StartBTMagnetInspection(magnet);
  ASSERT_TRUE(id) << id.error().Message();
  auto preview = m->WaitBTMagnetInspection(*id);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->Meta.InfoHashV1, g.info_hash_v1);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(inspector_configs_.size(), 1u);
    EXPECT_FALSE(inspector_configs_[0].Public);  // no public discovery asked
    EXPECT_NE(inspector_configs_[0].IPBlocklist, nullptr);
    EXPECT_NE(inspector_configs_[0].PeerFilter, nullptr);
  }
  auto task = m->CreateBTTask({.PreviewToken = preview->Token, .SaveRoot = SaveRoot()});
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(task->SourceType, "magnet");
  // A second inspection of the same torrent names the stored task.
  auto again = m->StartBTMagnetInspection(magnet);
  // The magnet already carries the info hash, so the duplicate is reported by the start call,
  // without a wait. The id of the stored task travels in the error's details.
  ASSERT_FALSE(again);
  expectCoded(again.error(), torrent::kErrDuplicateInfoHash, "", "");
  EXPECT_EQ(CodedErrorOf(again.error())->details.at("existing_task_id"), task->ID);
}

TEST_F(BTFacadeTest, TaskOperationsFollowTheSwitchAndTheStrictProxy) {
  auto m = Build();
  // No task has this id. The cases read error() without testing for success, so each call has to
  // fail in every state this test sets up; an id that existed could break that.
  const std::string unknown = "bt_000000000000000000000000";
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string operation;
    // True for operations that have to pass the BitTorrent switch and the proxy check. Pausing,
    // deleting and exporting skip both, so a user can still wind down or save tasks with
    // BitTorrent off.
    bool needs_enabled;
  };
  // The lambdas capture the variable m by reference, not the manager it holds. After m is reset
  // and rebuilt below, the same table runs against the new manager.
  const std::vector<Case> cases = {
      {"create", [&] { return m->CreateBTTask({.PreviewToken = "x", .SaveRoot = SaveRoot()}).error(); },
       "create_bt_task", true},
      {"update", [&] { return m->UpdateBTTask({.ID = unknown}).error(); }, "update_bt_task", true},
      {"start", [&] { return m->StartBTTask(unknown).error(); }, "start_bt_task", true},
      {"recheck", [&] { return m->RecheckBTTask(unknown).error(); }, "recheck_bt_task", true},
      {"pause", [&] { return m->PauseBTTask(unknown).error(); }, "pause_bt_task", false},
      {"delete", [&] { return m->DeleteBTTask({.ID = unknown}).error(); }, "delete_bt_task", false},
      {"export", [&] { return m->ExportBTTorrentFile(unknown, dir_.File("out.torrent")).error(); },
       "export_bt_metainfo", false},
  };

  SetBT(*m, [](config::AppSettings& s) { s.BT.Enabled = false; });
  for (const auto& c : cases) {
    const Error err = c.call();
    if (c.needs_enabled) {
      expectCoded(err, torrent::kErrDisabled, c.operation, "BT 下载功能已在设置中关闭", "off: " + c.name);
    } else {
      // Reaches the task manager, which does not know the id.
      EXPECT_NE(torrent::ErrorCodeOf(err), torrent::kErrDisabled) << c.name;
      EXPECT_NE(torrent::ErrorCodeOf(err), "") << c.name;
    }
  }
  // Listing tasks isn't behind the switch either; it succeeds with BitTorrent still off.
  EXPECT_TRUE(m->GetBTTasks());

  // A settings file whose strict mode names a preset that does not exist
  // (the store refuses to save one, an edited file can hold one).
  ASSERT_TRUE(m->Shutdown());
  // Destroys the old manager before Build() opens the same folder again.
  m.reset();
  // Build() leaves "enabled" at true, so the gated operations get past the switch and stop at the
  // proxy check, whose message names the missing preset.
  m = Build(Json{{"prevent_direct_connections", true}, {"proxy_preset", "missing"}});
  for (const auto& c : cases) {
    const Error err = c.call();
    if (c.needs_enabled) {
      expectCoded(err, torrent::kErrEngine, c.operation, "BT 代理预设不存在: missing", "strict: " + c.name);
    } else {
      EXPECT_NE(torrent::ErrorCodeOf(err), torrent::kErrEngine) << c.name;
    }
  }

  // Once shutdown began every admitted operation is refused; reading still
  // answers from the task manager.
  ASSERT_TRUE(m->Shutdown());
  for (const auto& c : cases) {
    // needs_enabled no longer matters here: pause, delete and export are refused as well. The
    // settings still name the missing preset, yet the message is the one about exiting, so
    // shutdown is tested ahead of the proxy.
    expectCoded(c.call(), torrent::kErrEngine, c.operation, "应用正在退出或重置，无法操作 BT 任务", "closed: " + c.name);
  }
  // Inspections use their own code after shutdown, not the engine one. "x" is no valid metainfo,
  // so the refusal also has to come before any parsing.
  expectCoded(m->InspectBTTorrentBytes("x").error(), torrent::kErrMetadataServiceClosed, "inspect_torrent_bytes",
              "应用正在退出或重置，无法启动 BT 元数据操作");
}

TEST_F(BTFacadeTest, WithoutATaskDatabaseOnlyInspectionsWork) {
  // A folder where the database file should be: the store cannot open.
  ASSERT_TRUE(MakeDirs(dir_.File(kTaskStoreFileName), 0700));
  auto m = Build();
  // Creating the manager succeeds all the same. The failed store shows in these two flags and in
  // the errors of the task calls below.
  EXPECT_FALSE(m->HasTaskDatabase());
  EXPECT_FALSE(m->HasBitTorrent());
  expectCoded(m->GetBTTasks().error(), torrent::kErrEngine, "get_bt_tasks", "BT 任务管理器未初始化");
  expectCoded(m->StartBTTask("bt_x").error(), torrent::kErrEngine, "start_bt_task", "BT 任务管理器未初始化");
  auto g = MakeTorrent(torrent::testing::Flavor::kV1);
  EXPECT_TRUE(m->InspectBTTorrentBytes(g.metainfo));
}

TEST_F(BTFacadeTest, EngineFactoryRefusesABlocklistThatIsNotLoaded) {
  auto g = MakeTorrent(torrent::testing::Flavor::kV1);
  // Nothing is written at this path, so the configured list can't load.
  const std::string missing = dir_.File("missing.p2p");
  auto m = Build(Json{{"ip_blocklist_path", missing}});
  auto preview = m->InspectBTTorrentBytes(g.metainfo);
  ASSERT_TRUE(preview);
  // Creating a task succeeds despite the bad list because no engine is needed yet. The problem
  // surfaces at the start call, which has to build one.
  auto task = m->CreateBTTask({.PreviewToken = preview->Token, .SaveRoot = SaveRoot()});
  ASSERT_TRUE(task) << task.error().Message();
  const Error err = m->StartBTTask(task->ID).error();
  expectCoded(err, torrent::kErrIPBlocklist, "create_download_engine", "");
  EXPECT_EQ(CodedErrorOf(err)->path, missing);
  std::lock_guard lock(mu_);
  // An empty list shows that the refusal came before the engine builder was called, so no engine
  // ran without its blocklist.
  EXPECT_TRUE(configs_.empty());
}

TEST_F(BTFacadeTest, MetadataOperationsCheckTheServiceTheSwitchAndTheDiscoveryRule) {
  auto m = Build(Json::object(), /*scripted_metadata=*/true);
  ASSERT_NE(metadata_, nullptr);
  const std::string udp_only = "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&tr=udp%3A%2F%2Ft.example%3A1";

  SetBT(*m, [](config::AppSettings& s) { s.BT.Enabled = false; });
  expectCoded(m->InspectBTTorrentBytes("x").error(), torrent::kErrDisabled, "inspect_torrent_bytes",
              "BT 下载功能已在设置中关闭");
  expectCoded(m->InspectBTTorrentFile("/x.torrent").error(), torrent::kErrDisabled, "inspect_torrent_file", "");
  expectCoded(m->StartBTMagnetInspection(udp_only).error(), torrent::kErrDisabled, "start_magnet_inspection", "");
  // Reading, waiting and cancelling still reach the service.
  EXPECT_TRUE(m->GetBTMetadataPreview("tok"));
  EXPECT_TRUE(m->WaitBTMagnetInspection("insp-1"));
  EXPECT_TRUE(m->CancelBTMagnetInspection("insp-1"));
  m->RemoveBTMetadataPreview("tok");
  // The comparison is exact, so it also proves that the three refused calls above never reached
  // the service.
  EXPECT_EQ(metadata_->Calls(), (std::vector<std::string>{"get tok", "wait insp-1", "cancel insp-1", "remove tok"}));

  // The preset and the mode that names it go into one edit. The store refuses strict mode with an
  // unknown preset, so setting the mode first and adding the preset later would fail.
  SetBT(*m, [](config::AppSettings& s) {
    s.BT.Enabled = true;
    s.BT.PreventDirectConnections = true;
    s.BT.ProxyPreset = "socks";
    config::ProxyPreset p;
    p.Name = "socks";
    p.Type = config::ProxyType::kSOCKS5;
    p.Address = "127.0.0.1";
    p.Port = 1080;
    s.ProxyPresets = {p};
  });
  expectCoded(m->StartBTMagnetInspection(udp_only).error(), torrent::kErrInspectionClient, "start_magnet_inspection",
              "");
  EXPECT_TRUE(m->StartBTMagnetInspectionWithOptions({.MagnetURI = udp_only + "&tr=https%3A%2F%2Ft.example%2Fa"}));

  // A wait under an ended context gives the service's cancellation.
  auto ended = Context::WithCancel(Context::Background());
  // Cancelled before the wait begins, so the outcome doesn't depend on timing.
  ended->Cancel();
  expectCoded(m->WaitBTMagnetInspectionContext(ended, "insp-1").error(), torrent::kErrInspectionCancelled,
              "wait_inspection", "");

  // Strict mode whose preset is missing from the settings file.
  ASSERT_TRUE(m->Shutdown());
  m.reset();
  // The old service went away with its manager, so metadata_ is stale until this call sets it
  // again.
  m = Build(Json{{"prevent_direct_connections", true}, {"proxy_preset", "socks"}}, /*scripted_metadata=*/true);
  // The HTTPS tracker would satisfy the discovery rule, so the failure can only be about the
  // preset. Here it carries the inspection client code, where task operations report the engine
  // code.
  expectCoded(m->StartBTMagnetInspection(udp_only + "&tr=https%3A%2F%2Ft.example%2Fa").error(),
              torrent::kErrInspectionClient, "start_magnet_inspection", "BT 代理预设不存在: socks");
}

TEST(BTDiscoveryRuleTest, StrictModeNeedsAProxySafeSource) {
  const std::string hash = "magnet:?xt=urn:btih:" + std::string(40, 'b');
  struct Case {
    std::string name;
    std::string magnet;
    bool allow_public;
    std::vector<std::string> globals;
    int64_t max_globals;
    bool passes;
  };
  // A magnet is refused when it has or permits discovery but none of it can go through the proxy.
  // A bare hash with public discovery off therefore passes, while allowing it with no usable
  // global tracker fails. The slot limit counts: the same HTTPS global passes with 1 slot and
  // fails with 0. Schemes match in any case, as the "HTTPS" row shows.
  const std::vector<Case> cases = {
      {"udp tracker only", hash + "&tr=udp%3A%2F%2Ft.example%3A1", false, {}, 0, false},
      {"https tracker", hash + "&tr=HTTPS%3A%2F%2Ft.example%2Fa", false, {}, 0, true},
      {"no discovery at all", hash, false, {}, 0, true},
      {"public, https global", hash, true, {"https://g.example/a"}, 1, true},
      {"public, no global slots", hash, true, {"https://g.example/a"}, 0, false},
      {"public, udp globals only", hash, true, {"udp://g.example:1"}, 3, false},
      {"https metadata source", hash + "&xs=https%3A%2F%2Fm.example%2Ft.torrent", false, {}, 0, true},
      {"ftp metadata source", hash + "&xs=ftp%3A%2F%2Fm.example%2Ft.torrent", false, {}, 0, false},
      {"peer address", hash + "&x.pe=10.0.0.1%3A6881", false, {}, 0, true},
  };
  for (const auto& c : cases) {
    config::AppSettings s;
    s.BT.PreventDirectConnections = true;
    s.BT.GlobalTrackers = c.globals;
    s.BT.MaxGlobalTrackersPerTask = c.max_globals;
    // The protocol switches decide which trackers count as usable, so they are set to the defaults
    // explicitly. HTTPS is on in them, or the "https tracker" row would fail.
    s.BT.TrackerProtocols = config::DefaultBTTrackerProtocolSettings();
    Status st = validateBTMagnetDiscoveryForSettings(c.magnet, c.allow_public, &s);
    EXPECT_EQ(st.has_value(), c.passes) << c.name;
    if (!c.passes) {
      expectCoded(st.error(), torrent::kErrInspectionClient, "start_magnet_inspection",
                  "严格 SOCKS5 防直连模式已关闭 DHT，且 magnet 没有可用代理发现源；请提供 HTTP(S) Tracker、x.pe 或 "
                  "HTTP(S) metadata source",
                  c.name);
    }
  }
  // The https tracker is dropped when its protocol is switched off.
  config::AppSettings s;
  s.BT.PreventDirectConnections = true;
  s.BT.TrackerProtocols = config::DefaultBTTrackerProtocolSettings();
  s.BT.TrackerProtocols.HTTPS = false;
  EXPECT_FALSE(validateBTMagnetDiscoveryForSettings(hash + "&tr=https%3A%2F%2Ft.example%2Fa", false, &s));
  // Strict mode off: the magnet is not even parsed.
  s.BT.PreventDirectConnections = false;
  EXPECT_TRUE(validateBTMagnetDiscoveryForSettings("not a magnet", false, &s));
  s.BT.PreventDirectConnections = true;
  // The same text passed with strict mode off. Now it is parsed and fails with the magnet error,
  // not the discovery one, so a malformed link isn't reported as lacking sources.
  expectCoded(validateBTMagnetDiscoveryForSettings("not a magnet", false, &s).error(), torrent::kErrInvalidMagnet,
              "parse_magnet", "");
}

TEST_F(BTFacadeTest, DuplicateLookupReadsTheStoredRecordsIgnoringCase) {
  auto g = MakeTorrent();
  std::string id;
  {
    // This manager lives in its own block, so the second one finds the task through the database
    // and not through anything kept in memory.
    auto m = Build();
    auto preview = m->InspectBTTorrentBytes(g.metainfo);
    ASSERT_TRUE(preview);
    auto task = m->CreateBTTask({.PreviewToken = preview->Token, .SaveRoot = SaveRoot()});
    ASSERT_TRUE(task) << task.error().Message();
    id = task->ID;
  }
  // The scripted service is used for its deps: it gives the test direct access to the lookup
  // function the manager would hand to a real service.
  auto m = Build(Json::object(), /*scripted_metadata=*/true);
  ASSERT_TRUE(metadata_->deps.duplicate_lookup);
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    std::string v1, v2, want;
  };
  // Either hash is enough: in the third row the v1 hash is unknown and the v2 hash still finds the
  // task. With no match, or with both hashes empty, the answer is an empty id.
  const std::vector<Case> cases = {
      {upper(g.info_hash_v1), "", id},
      {"", upper(g.info_hash_v2), id},
      {std::string(40, 'c'), g.info_hash_v2, id},
      {std::string(40, 'c'), "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto found = metadata_->deps.duplicate_lookup(c.v1, c.v2);
    // Finding nothing is a success holding an empty string. A failed result would mean that the
    // lookup itself went wrong.
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.want) << c.v1 << " " << c.v2;
  }
}

TEST(BTMetadataServiceTest, PreviewsExpireAndAreReleased) {
  // The service reads its time from this clock, so the test can expire a preview without sleeping.
  auto clock = std::make_shared<FakeClock>();
  qorv::testing::TempDir dir;
  torrent::testing::TorrentRecipe r;
  auto g = torrent::testing::MakeTorrent(r, dir.File("c"));
  BTServices bt(BTServices::Deps{.clock = clock});
  bt.OpenMetadata(nullptr);
  // The reference points into what bt owns, so the service has to be opened first and bt has to
  // outlive svc.
  BTMetadataService& svc = *bt.Metadata();

  auto a = svc.InspectTorrentBytes(g.metainfo);
  ASSERT_TRUE(a);
  auto source = svc.ResolvePreview(a->Token);
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->MetainfoBytes, g.metainfo);
  expectCoded(svc.InspectTorrentBytes("garbage").error(), torrent::kErrInvalidMetainfo, "", "");

  // Exactly 15 minutes is already too late: the limit itself counts as expired. The code also
  // differs from "not found", so a caller can tell an old token from an unknown one.
  clock->Advance(std::chrono::minutes(15));
  expectCoded(svc.GetPreview(a->Token).error(), torrent::kErrPreviewExpired, "get_preview", "");

  auto b = svc.InspectTorrentBytes(g.metainfo);
  ASSERT_TRUE(b);
  // Inspecting the same bytes again gives a new token and doesn't revive the expired one.
  EXPECT_NE(b->Token, a->Token);
  svc.RemovePreview(b->Token);
  // Removing a token that was never issued must be harmless, since the call has no way to report
  // an error.
  svc.RemovePreview("never-issued");
  expectCoded(svc.ResolvePreview(b->Token).error(), torrent::kErrPreviewNotFound, "resolve_preview", "");

  ASSERT_TRUE(svc.Close());
  // The operation is store_preview, not an inspection: the bytes are valid, and the closed service
  // refuses when it comes to storing the result.
  expectCoded(svc.InspectTorrentBytes(g.metainfo).error(), torrent::kErrMetadataServiceClosed, "store_preview",
              "metadata service 已关闭");
}

// A save reaches the running BitTorrent side: a rate change goes to the
// live engine, a connection-level change closes the engine and restarts
// the task on a new one built from the new record, and switching
// BitTorrent off stops the task without building another engine.
TEST_F(BTFacadeTest, SettingsSavesRebuildTheEngineOnlyWhenTheyMust) {
  auto g = MakeTorrent();
  auto m = Build();
  m->SetContext(nullptr);
  auto preview = m->InspectBTTorrentBytes(g.metainfo);
  ASSERT_TRUE(preview) << preview.error().Message();
  auto task = m->CreateBTTask(torrent::AddTaskRequest{.PreviewToken = preview->Token, .SaveRoot = SaveRoot()});
  ASSERT_TRUE(task) << task.error().Message();
  const std::string id = task->ID;
  ASSERT_TRUE(m->StartBTTask(id));
  std::shared_ptr<torrent::testing::FakeEngine> first;
  {
    std::lock_guard lock(mu_);
    // Keeps a share of the first engine, because the builder overwrites engine_ when the next one
    // is made and the test still needs the first one's close count.
    first = engine_;
  }
  ASSERT_NE(first, nullptr);
  // Waits until the engine holds the torrent, so the saves below act on a task that is really
  // running.
  ASSERT_TRUE(first->WaitTorrent(id));

  auto save = [&](const std::function<void(config::BTSettings&)>& edit) {
    // Each save starts from the current settings, so earlier edits carry over: the download limit
    // set first is still expected in the second engine's config.
    config::AppSettings next = m->GetSettings();
    edit(next.BT);
    Status st = m->SaveSettings(&next);
    ASSERT_TRUE(st) << st.error().Message();
  };
  auto engines = [&] {
    std::lock_guard lock(mu_);
    return configs_.size();
  };

  save([](config::BTSettings& b) {
    b.MaxDownloadSpeed = 1 << 20;
    b.MaxUploadSpeed = 1 << 19;
  });
  EXPECT_EQ(engines(), 1u);
  EXPECT_EQ(first->Closes(), 0);
  ASSERT_FALSE(first->RateLimits().empty());
  // The pair is download, then upload: 1048576 and 524288. Different values would reveal a swap.
  EXPECT_EQ(first->RateLimits().back(), (std::pair<int64_t, int64_t>{1 << 20, 1 << 19}));

  save([](config::BTSettings& b) { b.ListenPort = 51413; });
  EXPECT_EQ(first->Closes(), 1);
  std::shared_ptr<torrent::testing::FakeEngine> second;
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(configs_.size(), 2u);
    EXPECT_EQ(configs_[1].ListenPort, 51413);
    EXPECT_EQ(configs_[1].MaxDownloadSpeed, 1 << 20);
    second = engine_;
  }
  // Comparing the pointers proves that this is another engine and not the first one reopened.
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->WaitTorrent(id)) << "the task did not restart on the new engine";
  // Just "not paused" is checked, so the test doesn't depend on which running state the task has
  // reached by now.
  EXPECT_NE(m->GetBTTask(id)->Status, "paused");

  save([](config::BTSettings& b) { b.Enabled = false; });
  EXPECT_EQ(second->Closes(), 1);
  EXPECT_EQ(engines(), 2u);
  EXPECT_EQ(m->GetBTTask(id)->Status, "paused");
  // One add in total: the restart added the task, and switching BitTorrent off did not add it
  // again.
  EXPECT_EQ(second->AddCalls(), 1);
  ASSERT_TRUE(m->Shutdown());
}

// Inspector settings renew the inspectors (never for an engine-only field),
// and the blocklist and the peer filter of a save are the ones new clients
// get.
TEST_F(BTFacadeTest, SettingsSavesRenewInspectorsBlocklistAndPeerFilter) {
  // Written before the save that names it, because that save loads the list. It holds an IPv4
  // range and an IPv6 prefix; a range counts as one rule however many addresses it spans, hence
  // the count of 2 below.
  dir_.Write("peers.p2p", "Lab:10.0.0.0-10.0.0.255\n2001:db8::/32\n");
  auto m = Build(Json::object(), /*scripted_metadata=*/true);
  ASSERT_NE(metadata_, nullptr);
  auto reconfigures = [&] {
    auto calls = metadata_->Calls();
    return std::count(calls.begin(), calls.end(), "reconfigure_inspectors");
  };
  // The same record is reused for the second save, which therefore still carries the listen port
  // set here.
  config::AppSettings next = m->GetSettings();
  next.BT.ListenPort = 51413;
  ASSERT_TRUE(m->SaveSettings(&next));
  EXPECT_EQ(reconfigures(), 0);

  next.BT.GlobalTrackers = {"https://tracker.example/announce"};
  next.BT.IPBlocklistPath = dir_.File("peers.p2p");
  next.BT.BannedPeerIPs = {"192.0.2.7"};
  next.BT.BannedClientNames = {"Xunlei"};
  Status st = m->SaveSettings(&next);
  ASSERT_TRUE(st) << st.error().Message();
  // Four fields changed in that save, but the inspectors are renewed once for the save, not once
  // per field.
  EXPECT_EQ(reconfigures(), 1);
  const torrent::IPBlocklistStats list = m->GetBTIPBlocklistStats();
  EXPECT_TRUE(list.Loaded) << list.LastError;
  EXPECT_EQ(list.ConfiguredPath, dir_.File("peers.p2p"));
  EXPECT_EQ(list.RuleCount, 2);
  const torrent::PeerFilterStats filter = m->GetBTPeerFilterStats();
  EXPECT_EQ(filter.IPRuleCount, 1);
  EXPECT_EQ(filter.ClientNameRuleCount, 1);
  // The installed list serves the new path, so inspectors can be built.
  auto inspector = metadata_->deps.private_factory();
  EXPECT_TRUE(inspector) << inspector.error().Message();
  ASSERT_TRUE(m->Shutdown());
}

}  // namespace
}  // namespace qorv::manager
