// App behind the generated registry and the bridge core, over a real
// DownloadManager (BitTorrent on a fake engine) and the scripted shell host.

#include "ui/app_bindings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/logger.h"
#include "manager/download_manager.h"
#include "support/offline_settings.h"
#include "support/temp_dir.h"
#include "torrent/support/bt_fakes.h"
#include "torrent/support/torrent_maker.h"
#include "ui/bridge_core.h"
#include "ui/fnv1a.h"
#include "ui/manifest_table.h"
#include "ui/native_dialogs.h"
#include "ui/scripted_shell_host.h"

namespace qorv::ui {
namespace {

// Never asked: the update check's own tests cover it.
class NoFetcher final : public UpdateFetcher {
 public:
  // ADD_FAILURE marks the test as failed but does not leave the function, so an error still has to
  // be returned. A caller that swallows the error cannot hide the failure either.
  std::expected<std::string, FetchFailure> Fetch(const std::string&) override {
    ADD_FAILURE() << "the update endpoint was asked";
    return std::unexpected(FetchFailure{FetchStage::kSend, Error::New("no")});
  }
};

// Gives each test its own manager, App, builtins and core over a fresh folder. The tests drive
// them through the bridge's JSON replies and then look at the manager, the scripted host or a
// scripted window for the effect.
class AppBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(true); }
  void TearDown() override { Teardown(); }

  // Builds from the manager up to the core, since each step takes what the one before made. The
  // settings must be on disk before Create, because the options name only the data folder.
  void Build(bool bt_enabled) {
    Json settings = config::ToJson(config::DefaultSettings());
    settings["bt_settings"]["enabled"] = bt_enabled;
    settings["bt_settings"]["tracker_subscriptions_enabled"] = false;
    dir_.Write("qorv_settings.json", settings.dump());
    manager::DownloadManagerOptions o;
    o.headless = false;
    o.data_dir = dir_.path();
    // The configuration is ignored and each call gives a new FakeEngine, so no real BitTorrent
    // session starts.
    o.bt_engine_builder = [](torrent::LibtorrentEngineConfig) -> Result<std::shared_ptr<torrent::DownloadEngine>> {
      return std::shared_ptr<torrent::DownloadEngine>(std::make_shared<torrent::testing::FakeEngine>());
    };
    manager_ = manager::DownloadManager::Create(std::move(o));
    App::Options ao;
    ao.update_checker = std::make_shared<UpdateChecker>("", std::make_shared<NoFetcher>());
    // Records the wait and returns at once, so a picker test takes no real time and can still
    // check through Sleeps() what was asked for.
    ao.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    };
    app_ = std::make_unique<App>(*manager_, std::move(ao));
    app_->SetApplication(&host_);
    // The builtins get the same window holder that App uses, so a window set through
    // app_->MainWindow() is also the one that Window.Close and the others act on.
    builtins_ = std::make_unique<ShellBuiltins>(host_, app_->MainWindow());
    BindingTable table;
    // App methods and builtins share one table. It is moved into the core afterwards, so both must
    // be added before that, and later lookups go through core_->Table().
    EXPECT_TRUE(AddAppBindings(*app_, table));
    EXPECT_TRUE(AddShellBuiltins(*builtins_, table));
    core_ = std::make_unique<BridgeCore>(std::move(table));
  }
  // Undoes Build in reverse. The core goes first because its table holds bindings to the App and
  // the builtins, and the manager is shut down only when nothing above it is left to call it.
  void Teardown() {
    core_.reset();
    builtins_.reset();
    app_.reset();
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
  }

  // One call through the bridge's answer path, by name or by id.
  Json byName(std::string_view method, const Json& args = Json::array(),
              SessionTrust trust = SessionTrust::kAuthenticatedPage) {
    // The call id is fixed at 1, so the replies to two calls can be compared whole, as the by-name
    // and by-id test does.
    const std::string q = "qorv.App." + std::string(method);
    return Json::parse(core_->CallNow(Json{{"t", "call"}, {"id", 1}, {"n", q}, {"a", args}}.dump(), trust));
  }
  // Puts the hash of the full qualified name in "b" instead of sending the name in "n". The hash
  // is computed here and not read from the manifest, so a wrong id in the table shows up as a
  // failed call.
  Json byId(std::string_view method, const Json& args = Json::array()) {
    const std::string q = "qorv.App." + std::string(method);
    return Json::parse(core_->CallNow(Json{{"t", "call"}, {"id", 1}, {"b", Fnv1a32(q)}, {"a", args}}.dump()));
  }
  // Builtin names carry no "qorv.App." prefix and go out as given, for example "Window.Close".
  Json builtin(std::string_view name, const Json& args = Json::array()) {
    return Json::parse(core_->CallNow(Json{{"t", "call"}, {"id", 1}, {"n", name}, {"a", args}}.dump()));
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // A BitTorrent task made through the bindings.
  Json CreateBTTask(const std::string& name) {
    // A single file takes its name from r.name and its path is ignored. With the default
    // 16384-byte pieces, 20000 bytes make two pieces.
    torrent::testing::TorrentRecipe r;
    r.name = name;
    r.single_file = true;
    r.files = {{"", 20000}};
    // The counter gives each torrent its own folder, content-1, then content-2, so one test can
    // make several without mixing their content.
    auto g = torrent::testing::MakeTorrent(r, dir_.File("content-" + std::to_string(++made_)));
    auto preview = manager_->InspectBTTorrentBytes(g.metainfo);
    EXPECT_TRUE(preview) << preview.error().Message();
    // The request names the torrent by its preview token, so the inspection above must come first.
    // The task is not started: no run context exists yet, and StartTask is refused without one.
    Json created = byName("BTCreateTask", Json::array({Json{{"preview_token", preview->Token},
                                                             {"save_root", dir_.File("downloads")},
                                                             {"start", false}}}));
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so cannot be used in
    // a function that returns Json.
    EXPECT_EQ(created["ok"], true) << created.dump();
    return created["v"];
  }

  // Members are destroyed from the last to the first, so the folder and the host outlive the
  // manager and the App even where Teardown has not run. Keep this order in step with Build.
  qorv::testing::TempDir dir_;
  ScriptedShellHost host_;
  std::unique_ptr<manager::DownloadManager> manager_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ShellBuiltins> builtins_;
  std::unique_ptr<BridgeCore> core_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;  // guarded by mu_
  int made_ = 0;
};

TEST_F(AppBindingsTest, EveryManifestEntryAnswersToItsIdAndItsName) {
  // Pins the size of the manifest, so adding or removing a bound method has to be matched here.
  EXPECT_EQ(std::size(manifest::kMethods), 61u);
  // Each manifest entry is looked up below, so equal sizes also mean that the table holds nothing
  // the manifest does not list.
  EXPECT_EQ(core_->Table().size(), std::size(manifest::kMethods) + std::size(manifest::kBuiltins));
  auto check = [&](const manifest::Entry& e) {
    // Comparing the pointers shows that the name and the id lead to one and the same entry, not to
    // two alike. The ASSERT leaves only this lambda, so the loops go on with the next entry.
    const BindingEntry* by_name = core_->Table().FindByName(e.qualified_name);
    ASSERT_NE(by_name, nullptr) << e.qualified_name;
    EXPECT_EQ(core_->Table().FindById(e.id), by_name) << e.qualified_name;
    EXPECT_EQ(by_name->id, Fnv1a32(e.qualified_name)) << e.qualified_name;
    EXPECT_EQ(by_name->privileged, e.privileged) << e.qualified_name;
  };
  for (const auto& e : manifest::kMethods) {
    EXPECT_TRUE(e.qualified_name.starts_with("qorv.App.")) << e.qualified_name;
    check(e);
  }
  for (const auto& e : manifest::kBuiltins) check(e);
  // The path-taking methods are exactly the privileged ones.
  std::vector<std::string_view> privileged;
  for (const auto& e : manifest::kMethods) {
    if (e.privileged) privileged.push_back(e.qualified_name);
  }
  // The comparison is by position, so the names must stand in manifest order. A method that
  // becomes privileged fails here until it is listed.
  EXPECT_EQ(privileged, (std::vector<std::string_view>{"qorv.App.BTInspectTorrentFile", "qorv.App.OpenFile",
                                                       "qorv.App.SaveSettings", "qorv.App.ResetSettingsAndTasks"}));
}

TEST_F(AppBindingsTest, RealCallsGiveEqualResultsByNameAndById) {
  struct Case {
    const char* method;
    Json args;
  };
  // Each case runs twice, once by name and once by id, so it must answer the same the second time.
  // The unknown task ids let error replies be compared as well.
  const Case cases[] = {
      {"GetAppVersion", Json::array()},
      {"GetMaxConcurrentTasks", Json::array()},
      {"GetSettings", Json::array()},
      {"GetTasks", Json::array()},
      {"BTGetTasks", Json::array()},
      {"BTGetPeerFilterStats", Json::array()},
      {"BTGetIPBlocklistStats", Json::array()},
      {"GetFileIcon", Json::array({".iso", "/tmp/a.iso", true})},
      {"GetAria2RPCStatus", Json::array()},
      {"GetExtensionAPIStatus", Json::array()},
      {"CheckUpdate", Json::array()},
      {"StartTask", Json::array({"no-such-task"})},
      {"BTGetTask", Json::array({"no-such-task"})},
      {"CleanDeletedTasksByIDs", Json::array({Json::array({"a", "b"})})},
  };
  for (const auto& c : cases) {
    Json name = byName(c.method, c.args);
    Json id = byId(c.method, c.args);
    EXPECT_EQ(name, id) << c.method;
  }
  EXPECT_EQ(byId("GetAppVersion")["v"], "1.0.4");
  // The answer comes without a fetch, as NoFetcher would fail the test. The remote version stays
  // empty and no update is reported.
  EXPECT_EQ(byName("CheckUpdate")["v"],
            Json::parse(R"({"has_update":false,"local_version":"1.0.4","remote_version":"","needs_notify":false})"));
  EXPECT_EQ(byName("GetSettings")["v"], config::ToJson(manager_->GetSettings()));
}

TEST_F(AppBindingsTest, CallsTakeEffectWhicheverWayTheyAreAddressed) {
  // Sets by name and reads by id, then the other way round, so both addresses are shown to reach
  // the same manager state.
  EXPECT_EQ(byName("SetMaxConcurrentTasks", Json::array({7}))["ok"], true);
  EXPECT_EQ(byId("GetMaxConcurrentTasks")["v"], 7);
  EXPECT_EQ(byId("SetMaxConcurrentTasks", Json::array({3}))["ok"], true);
  EXPECT_EQ(byName("GetMaxConcurrentTasks")["v"], 3);
  // 5 << 32 is 21474836480, which does not fit in 32 bits. Cutting it to 32 bits anywhere on the
  // way would leave 0.
  EXPECT_EQ(byId("SetGlobalSpeedLimit", Json::array({int64_t{5} << 32}))["ok"], true);
  EXPECT_EQ(manager_->GetSettings().SpeedLimit, int64_t{5} << 32);
}

TEST_F(AppBindingsTest, ABitTorrentErrorCarriesItsRecordAndOthersAnEmptyCause) {
  Json bt = byName("BTGetTask", Json::array({"nope"}));
  EXPECT_EQ(bt["ok"], false);
  EXPECT_EQ(bt["err"]["cause"]["code"], "BT_TASK_NOT_FOUND") << bt.dump();
  EXPECT_EQ(bt["err"]["cause"]["task_id"], "nope");
  // The outer message is made of the code, the operation in brackets and the text, while the
  // message inside the cause is the bare text.
  EXPECT_EQ(bt["err"]["message"], "BT_TASK_NOT_FOUND (get_bt_task): BT 任务不存在");
  EXPECT_EQ(bt["err"]["cause"]["message"], "BT 任务不存在");

  // Before the run context, any start is refused with a plain error.
  Json plain = byName("StartTask", Json::array({"nope"}));
  EXPECT_EQ(plain["ok"], false);
  EXPECT_EQ(plain["err"]["message"], "下载上下文未初始化，请先完成应用启动");
  EXPECT_EQ(plain["err"]["cause"], Json::object());

  // The null configuration passes the decoder as none and the method itself refuses it. The id is
  // unknown too, yet the answer is about the configuration, so that check comes first.
  Json missing = byName("UpdateTaskConfig", Json::array({"nope", nullptr}));
  EXPECT_EQ(missing["err"]["message"], "任务配置不能为空");
}

TEST_F(AppBindingsTest, AWronglyTypedArgumentNamesItAndCallsNothing) {
  // Arguments are counted from 1, so the second array item is argument 2. The string "yes" is not
  // converted to a bool.
  Json reply = byName("DeleteTask", Json::array({"x", "yes"}));
  EXPECT_EQ(reply["err"]["message"], "qorv.App.DeleteTask: argument 2 (delete_file): want bool, got string \"yes\"");
  // Only the start of the message is compared, because the rest is the record decoder's own
  // wording for the bad field.
  Json record = byName("BTDeleteTask", Json::array({Json{{"id", 5}}}));
  EXPECT_TRUE(record["err"]["message"].get<std::string>().starts_with("qorv.App.BTDeleteTask: argument 1 (request): "))
      << record.dump();
  Json limit = byName("SetMaxConcurrentTasks", Json::array({"9"}));
  EXPECT_EQ(limit["ok"], false);
  // The string "9" must not have reached the method: the limit is still the default and not 9.
  EXPECT_EQ(manager_->GetMaxConcurrentTasks(), manager::kDefaultMaxConcurrentTasks);
}

TEST_F(AppBindingsTest, PathTakingMethodsAnswerOnlyAnAuthenticatedPage) {
  for (const char* method : {"BTInspectTorrentFile", "OpenFile", "SaveSettings", "ResetSettingsAndTasks"}) {
    // Each method gets a fitting number of arguments, so the refusal checked below comes from the
    // missing trust and not from a wrong call.
    Json args = std::string(method) == "ResetSettingsAndTasks" ? Json::array()
                : std::string(method) == "SaveSettings"        ? Json::array({nullptr})
                                                               : Json::array({"/etc/passwd"});
    Json reply = byName(method, args, SessionTrust::kUnauthenticated);
    EXPECT_EQ(reply["err"]["message"], "qorv.App." + std::string(method) + ": refused: the page is not authenticated");
  }
  // The settings file that Build wrote must survive the refused reset.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("qorv_settings.json")));
}

TEST_F(AppBindingsTest, PickersPrepareTheWindowAndAnswerTheTrimmedChoice) {
  bool window_was_down = true;
  int ensured = 0;
  // The hook tells the picker whether the window was down. Only when it returns true does the
  // picker wait for the window to settle before it opens the dialog.
  app_->SetEnsureMainWindow([&] {
    ++ensured;
    return window_was_down;
  });
  // Answers are queued ahead and used up one per dialog, so each push must come before the call it
  // belongs to. The blanks and the newline around the path are trimmed.
  host_.PushDialogAnswer(std::string("  /data/downloads \n"));
  EXPECT_EQ(byName("SelectDirectory")["v"], "/data/downloads");
  window_was_down = false;
  host_.PushDialogAnswer(Fail(Error::New(std::string(kDialogCancelledText))));
  EXPECT_EQ(byName("SelectTorrentFile")["v"], "");
  // A real dialog failure gives the page the same empty choice as a cancel. Exporting differs:
  // there the error is passed on.
  host_.PushDialogAnswer(Fail(Error::New("GtkFileChooser failed")));
  EXPECT_EQ(byName("SelectDirectory")["v"], "");

  // The hook runs before each of the three dialogs, including those where the window was already
  // up.
  EXPECT_EQ(ensured, 3);
  EXPECT_EQ(Sleeps(), std::vector<std::chrono::milliseconds>{kDialogWindowSettle});  // only the first window was down
  const auto dialogs = host_.OpenDialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0], (OpenDialogOptions{"选择保存目录", false, true, {}}));
  EXPECT_EQ(dialogs[1], (OpenDialogOptions{"选择 Torrent 文件", true, false, {{"Torrent 文件 (*.torrent)", "*.torrent"}}}));
}

TEST_F(AppBindingsTest, WithoutAnEnsureHookTheMainWindowIsShownOnTheUiThread) {
  auto window = host_.MakeWindow();
  // With no hook set, App shows and presents the window itself, and this path asks for no settling
  // wait.
  window->SetState(false, true);
  app_->MainWindow().Set(window);
  host_.PushDialogAnswer(std::string("/x"));
  EXPECT_EQ(byName("SelectDirectory")["v"], "/x");
  EXPECT_EQ(window->Operations(), (std::vector<std::string>{"Show", "Present"}));
  // Window operations must run on the UI thread, whichever thread the bridge call came in on.
  EXPECT_EQ(window->OffUiThreadCalls(), 0);
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(AppBindingsTest, PickersWithoutAShellAnswerEmpty) {
  // Without a shell a picker answers as if nothing was chosen, and the page sees no error.
  app_->SetApplication(nullptr);
  EXPECT_EQ(byName("SelectDirectory")["v"], "");
  EXPECT_TRUE(host_.OpenDialogs().empty());
}

TEST_F(AppBindingsTest, ExportSuggestsTheNameAndFixesTheChosenExtension) {
  // The name has a dot inside, a colon and an extension. The suggestion checked at the end keeps
  // "24.04", turns the colon into "_" and puts ".torrent" in place of ".iso".
  Json task = CreateBTTask("Ubuntu 24.04: Desktop.iso");
  const std::string id = task["id"];
  const std::string out = dir_.File("exports");
  // The chosen paths lie in this folder, so it has to exist before the first export writes there.
  std::filesystem::create_directories(out);
  struct Case {
    const char* what;
    Result<std::string> answer;
    Json want;  // the result, or the error message
    std::string written;
  };
  // A foreign extension is kept and extended, so x.txt becomes x.txt.torrent, while .TORRENT
  // already counts as right. A cancel or a blank choice succeeds with an empty path; other dialog
  // errors reach the page.
  const Case cases[] = {
      {"a .txt gets .torrent", out + "/x.txt", out + "/x.txt.torrent", out + "/x.txt.torrent"},
      {"upper case kept", out + "/y.TORRENT", out + "/y.TORRENT", out + "/y.TORRENT"},
      {"cancelled", Fail(Error::New("save: Canceled by user")), "", ""},
      {"blank choice", std::string("  "), "", ""},
      {"dialog failure", Fail(Error::New("display gone")), Json{{"error", "display gone"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.PushDialogAnswer(c.answer);
    Json reply = byName("BTExportTorrentFile", Json::array({id}));
    // The kind of `want` picks the check: an object holds the expected error text, a string is the
    // expected result.
    if (c.want.is_object()) {
      EXPECT_EQ(reply["err"]["message"], c.want["error"]);
    } else {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      EXPECT_EQ(reply["v"], c.want);
    }
    if (!c.written.empty()) {
      // file_size throws when the file does not exist, so this covers both a missing and an empty
      // export.
      EXPECT_GT(std::filesystem::file_size(c.written), 0u);
    }
  }
  const auto dialogs = host_.SaveDialogs();
  ASSERT_FALSE(dialogs.empty());
  // The whole record is compared, so a field not set here must still have its default in the
  // dialog that was opened.
  SaveDialogOptions want;
  want.message = "导出 Torrent 种子文件";
  want.button_text = "导出";
  want.suggested_name = "Ubuntu 24.04_ Desktop.torrent";
  want.starting_folder = task["save_root"];
  want.filters = {{"Torrent 种子文件", "*.torrent"}};
  want.can_create_directories = true;
  want.allow_other_file_types = false;
  EXPECT_EQ(dialogs[0], want);
}

TEST_F(AppBindingsTest, ExportLooksTheTaskUpBeforeItNeedsTheShell) {
  app_->SetApplication(nullptr);
  // With no shell set, an unknown task still gives its own coded error, which shows that the
  // lookup comes before the shell is needed.
  Json unknown = byName("BTExportTorrentFile", Json::array({"nope"}));
  EXPECT_EQ(unknown["err"]["cause"]["code"], "BT_TASK_NOT_FOUND");
  Json task = CreateBTTask("movie");
  Json no_shell = byName("BTExportTorrentFile", Json::array({task["id"]}));
  // For a known task the missing shell is the first obstacle. It is a plain error, hence the empty
  // cause.
  EXPECT_EQ(no_shell["err"]["message"], "应用尚未初始化");
  EXPECT_EQ(no_shell["err"]["cause"], Json::object());
}

TEST_F(AppBindingsTest, WindowScaleFollowsTheDisplayHoldingTheWindow) {
  auto window = host_.MakeWindow();
  window->SetGeometry({100, 100}, {1280, 720});
  app_->MainWindow().Set(window);
  host_.SetDisplays(std::vector<Rect>{{0, 0, 1440, 900}});
  // 49 and 201 are out of range: the call answers ok but leaves the window alone.
  for (int outside : {49, 201}) EXPECT_EQ(byName("ApplyWindowScale", Json::array({outside}))["ok"], true);
  EXPECT_TRUE(window->Operations().empty());

  EXPECT_EQ(byId("ApplyWindowScale", Json::array({200}))["ok"], true);
  // 200 percent of 1280x720 is 2560x1440, too large for the 1440x900 display. The width is cut to
  // 1440 and the height to 840, which leaves 60 of the display's height free.
  EXPECT_EQ(window->Operations(), (std::vector<std::string>{"SetSize 1440x840", "Center"}));
  EXPECT_EQ(window->OffUiThreadCalls(), 0);

  // A failed display query counts as none: the scaled size, unfitted.
  host_.SetDisplays(Fail(Error::New("no screen")));
  EXPECT_EQ(byName("ApplyWindowScale", Json::array({150}))["ok"], true);
  EXPECT_EQ(window->Operations().back(), "Center");
  // Operations pile up over the test, so index 2 is the first of this call. 150 percent of
  // 1280x720 is 1920x1080; the 1440x840 set by the call before is not the base, as it would give
  // 2160x1260.
  EXPECT_EQ(window->Operations()[2], "SetSize 1920x1080");

  // Displays but no window: nothing.
  app_->MainWindow().Set(nullptr);
  host_.SetDisplays(std::vector<Rect>{{0, 0, 1440, 900}});
  EXPECT_EQ(byName("ApplyWindowScale", Json::array({100}))["ok"], true);
  // Still the four operations of the two earlier calls. The test's own pointer keeps the window
  // readable after App has let go of it.
  EXPECT_EQ(window->Operations().size(), 4u);
}

TEST_F(AppBindingsTest, FileIconsAreEmptyAndACompletedExeLogsOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The subscriber holds references to `mu` and `lines`, so it must be unsubscribed before they go
  // out of scope. It keeps only icon service lines, since other parts may log meanwhile.
  const int sub = Logger::Get().Subscribe([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("[IconService]") != std::string_view::npos) lines.emplace_back(line);
  });
  struct Case {
    Json args;
    int logs;
  };
  // A line is logged only for an exe with a path and the last argument true. The extension is
  // trimmed and its case ignored, so " EXE " counts.
  const Case cases[] = {
      {Json::array({" EXE ", "/d/setup.exe", true}), 1},
      {Json::array({"exe", "/d/setup.exe", false}), 0},
      {Json::array({".exe", "", true}), 0},
      {Json::array({".iso", "/d/a.iso", true}), 0},
      {Json::array({"", "/d/a", true}), 0},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(byName("GetFileIcon", c.args)["v"], "") << c.args.dump();
    // Taken after the call has returned, because the subscriber takes the same mutex when the call
    // logs a line.
    std::lock_guard lock(mu);
    EXPECT_EQ(lines.size() - before, static_cast<size_t>(c.logs)) << c.args.dump();
    before = lines.size();
  }
  Logger::Get().Unsubscribe(sub);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[IconService] 解析 exe 图标失败 /d/setup.exe: unsupported platform for system icons"),
            std::string::npos)
      << lines[0];
}

TEST_F(AppBindingsTest, OnStartupGivesTheManagerAContextOnce) {
  EXPECT_EQ(manager_->RunContext(), nullptr);
  EXPECT_EQ(byName("OnStartup")["ok"], true);
  auto ctx = manager_->RunContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(byName("OnStartup")["ok"], true);
  // The second start keeps the very same context. A new one would leave work begun under the first
  // on a context the manager no longer hands out.
  EXPECT_EQ(manager_->RunContext(), ctx);
}

TEST_F(AppBindingsTest, ServersThatDoNotExistAnswerAsTheServiceTableSays) {
  // Starting a service that was never created is an error, while stopping it succeeds and its
  // status is simply false.
  EXPECT_EQ(byName("StartAria2RPC")["err"]["message"], "RPC 服务未初始化");
  EXPECT_EQ(byName("StartExtensionAPI")["err"]["message"], "Extension API 服务未初始化");
  EXPECT_EQ(byName("StopAria2RPC")["ok"], true);
  EXPECT_EQ(byName("StopExtensionAPI")["ok"], true);
  EXPECT_EQ(byName("GetAria2RPCStatus")["v"], false);
  EXPECT_EQ(byName("GetExtensionAPIStatus")["v"], false);
}

TEST_F(AppBindingsTest, BuiltinsActOnTheMainWindowAndTheHost) {
  auto window = host_.MakeWindow();
  app_->MainWindow().Set(window);
  EXPECT_EQ(builtin("Window.Minimise")["ok"], true);
  EXPECT_EQ(builtin("Window.ToggleMaximise")["ok"], true);
  EXPECT_EQ(builtin("Window.StartDrag")["ok"], true);
  // The host's operations have their own names, so Minimise arrives as Iconify and StartDrag as
  // StartMoveDrag.
  EXPECT_EQ(window->Operations(), (std::vector<std::string>{"Iconify", "ToggleMaximize", "StartMoveDrag"}));
  EXPECT_EQ(window->OffUiThreadCalls(), 0);

  EXPECT_EQ(builtin("Clipboard.SetText", Json::array({"magnet:?xt=urn:btih:abc"}))["ok"], true);
  EXPECT_EQ(builtin("Clipboard.GetText")["v"], "magnet:?xt=urn:btih:abc");

  EXPECT_EQ(builtin("Browser.OpenURL", Json::array({"https://example.org/help"}))["ok"], true);
  // Local files, scripts, bare paths and network shares are refused. The list of opened links
  // below shows that none of them reached the host.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "smb://host/share"}) {
    Json reply = builtin("Browser.OpenURL", Json::array({refused}));
    EXPECT_EQ(reply["ok"], false) << refused;
  }
  EXPECT_EQ(host_.OpenedURLs(), std::vector<std::string>{"https://example.org/help"});

  // Closing and quitting come last because they end the window and the application that the calls
  // above act on.
  EXPECT_EQ(builtin("Window.Close")["ok"], true);
  EXPECT_TRUE(window->Closed());
  EXPECT_EQ(builtin("Application.Quit")["ok"], true);
  EXPECT_TRUE(host_.Quitting());
}

class AppWithoutBitTorrentTest : public AppBindingsTest {
 protected:
  // Replaces the base SetUp and does not call it, so the objects are built once, with BitTorrent
  // off. The inherited TearDown still applies.
  void SetUp() override { Build(false); }
};

TEST_F(AppWithoutBitTorrentTest, PolicyStatisticsAnswerWithoutAnError) {
  // The manager keeps its peer filter while BitTorrent is off: its rules
  // are counted, and nothing is connected or hit.
  Json filter = byName("BTGetPeerFilterStats");
  EXPECT_EQ(filter["ok"], true);
  EXPECT_EQ(filter["v"]["active_connection_count"], 0);
  EXPECT_EQ(filter["v"]["hit_count"], 0);
  Json blocklist = byName("BTGetIPBlocklistStats");
  EXPECT_EQ(blocklist["ok"], true);
  // Compared with the manager's own figures, so the test does not depend on what the blocklist
  // holds.
  EXPECT_EQ(blocklist["v"], torrent::ToJson(manager_->GetBTIPBlocklistStats()));
}

}  // namespace
}  // namespace qorv::ui
