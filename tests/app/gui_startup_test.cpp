#include "app/gui_startup.h"

#include "app/desktop_launch.h"
#include "app/stop_signal_watcher.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/logger.h"
#include "config/app_settings.h"
#include "support/offline_settings.h"
#include "support/temp_dir.h"
#include "ui/test_shell_host.h"

namespace qorv::app {
namespace {

using ui::Rect;
using ui::Size;

TEST(StartupWindowSize, ScalesAndFitsIntoTheMainDisplay) {
  using Displays = Result<std::vector<Rect>>;
  struct Case {
    const char* what;
    int64_t scale;
    Displays displays;
    Size want;
  };
  const Case cases[] = {
      {"150 on 1440x900", 150, std::vector<Rect>{{0, 0, 1440, 900}}, {1440, 840}},
      {"150 on 2560x1440", 150, std::vector<Rect>{{0, 0, 2560, 1440}}, {1920, 1080}},
      {"50 on 1280x800", 50, std::vector<Rect>{{0, 0, 1280, 800}}, {640, 360}},
      {"100 on 1280x700: the panels' 60", 100, std::vector<Rect>{{0, 0, 1280, 700}}, {1280, 640}},
      {"0 counts as 100", 0, std::vector<Rect>{{0, 0, 2560, 1440}}, {1280, 720}},
      {"250 counts as 100", 250, std::vector<Rect>{{0, 0, 2560, 1440}}, {1280, 720}},
      {"display 0 decides, not the larger", 200, std::vector<Rect>{{0, 0, 1440, 900}, {1440, 0, 3840, 2160}},
       {1440, 840}},
      {"no display", 150, std::vector<Rect>{}, {1500, 1050}},
      {"failed query", 100, Displays(Fail(Error::New("no display"))), {1000, 700}},
      {"display without height", 100, std::vector<Rect>{{0, 0, 1920, 0}}, {1000, 700}},
      {"truncated", 57, Displays(std::vector<Rect>{}), {570, 399}},
  };
  for (const auto& c : cases) EXPECT_EQ(StartupWindowSize(c.scale, c.displays), c.want) << c.what;
}

// The desktop start-up on the test host, over a data folder of its own.
class GuiApplicationTest : public ::testing::Test {
 protected:
  std::unique_ptr<GuiApplication> Start(Json settings, GuiLaunch launch = {}) {
    qorv::testing::KeepTrackerListsOffline(data_.path());
    Json s = Json::parse(data_.Read("qorv_settings.json"));
    s.merge_patch(settings);
    data_.Write("qorv_settings.json", s.dump());
    GuiApplication::Options o;
    o.launch = std::move(launch);
    o.data_dir = data_.path();
    o.capture_process_output = false;
    auto gui = GuiApplication::Start(host_, std::move(o));
    EXPECT_TRUE(gui) << (gui ? "" : gui.error().Message());
    return gui ? std::move(*gui) : nullptr;
  }
  // Runs the window's close as the user would, on the UI thread.
  void CloseWindow() {
    auto w = host_.CurrentWindow();
    ASSERT_TRUE(w);
    (void)host_.Scripted().RunOnUiSync([&] { w->Close(); });
  }
  static bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  static bool Has(const std::vector<std::string>& ops, const std::string& op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  }

  LogCapture log_;
  qorv::testing::TempDir data_;
  ui::TestShellHost host_;
};

TEST_F(GuiApplicationTest, ClosingTheWindowFollowsTheTraySettings) {
  struct Case {
    const char* what;
    bool close_to_tray, release_memory;
    bool quits, keeps_window, closed;
  };
  const Case cases[] = {
      {"no tray: quit", false, false, true, true, true},
      {"tray, release memory: window dropped", true, true, false, false, true},
      {"tray, keep the page: hidden", true, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui::TestShellHost host;
    qorv::testing::TempDir data;
    qorv::testing::KeepTrackerListsOffline(data.path());
    Json s = Json::parse(data.Read("qorv_settings.json"));
    s["close_to_tray"] = c.close_to_tray;
    s["release_memory_on_tray"] = c.release_memory;
    data.Write("qorv_settings.json", s.dump());
    GuiApplication::Options o;
    o.data_dir = data.path();
    o.capture_process_output = false;
    auto gui = GuiApplication::Start(host, std::move(o));
    ASSERT_TRUE(gui);
    auto window = host.CurrentWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->IsVisible());
    (void)host.RunOnUiSync([&] { window->Close(); });
    EXPECT_EQ(window->Closed(), c.closed);
    EXPECT_EQ((*gui)->GetApp().MainWindow().Get() != nullptr, c.keeps_window);
    if (!c.closed) {
      EXPECT_FALSE(window->IsVisible());
    }
    // A quit ends Run; otherwise the test quits it.
    if (!c.quits) host.Quit();
    host.Run();
    (*gui)->Finish();
  }
}

TEST_F(GuiApplicationTest, AutostartCreatesNoWindowUntilActivated) {
  auto gui = Start(Json::object(), GuiLaunch{.autostart = true, .debug = false, .debug_takeover_filter_rules = false, .args = {}, .cwd = {}});
  ASSERT_TRUE(gui);
  EXPECT_FALSE(host_.CurrentWindow());
  EXPECT_TRUE(log_.Contains("[Main] 当前为自动启动模式，初始不创建主窗口"));
  // A dialog's ensureMainWindow reports the window missing and brings one.
  EXPECT_TRUE(gui->EnsureMainWindow());
  ASSERT_TRUE(Eventually([&] { return host_.CurrentWindow() && host_.CurrentWindow()->IsVisible(); }));
  host_.Quit();
  host_.Run();
}

TEST_F(GuiApplicationTest, SecondLaunchBringsTheWindowUpUnlessItIsAnAutostart) {
  auto gui = Start(Json{{"close_to_tray", true}, {"release_memory_on_tray", false}});
  ASSERT_TRUE(gui);
  auto window = host_.CurrentWindow();
  CloseWindow();  // hidden to the tray
  ASSERT_FALSE(window->IsVisible());
  gui->OnSecondLaunch({"qorv", "--autostart"}, "/");
  EXPECT_TRUE(log_.Contains("[Main] 检测到自动启动二次拉起，保持当前窗口状态不变"));
  EXPECT_FALSE(Has(window->Operations(), "Present"));
  // Handed over through the host, as the single-instance socket would.
  host_.SetSecondLaunchHandler([&](std::vector<std::string> argv, std::string cwd) { gui->OnSecondLaunch(argv, cwd); });
  ASSERT_TRUE(host_.SecondLaunch({"qorv"}, "/"));
  EXPECT_TRUE(log_.Contains("[Main] 检测到第二实例启动，外部 BT 来源: false"));
  // Shown, then presented: the second is the last step.
  ASSERT_TRUE(Eventually([&] { return Has(window->Operations(), "Present"); }));
  EXPECT_TRUE(window->IsVisible());
  host_.Quit();
  host_.Run();
}

TEST_F(GuiApplicationTest, QuitRunsTheHookOnceAndRefusesUiWorkAfterwards) {
  auto gui = Start(Json::object());
  ASSERT_TRUE(gui);
  int hooks = 0;
  host_.SetQuitHook([&] {
    ++hooks;
    gui->OnQuit();
  });
  std::thread quitter([&] {
    host_.Quit();
    host_.Quit();
  });
  host_.Run();
  quitter.join();
  EXPECT_EQ(hooks, 1);
  EXPECT_FALSE(host_.RunOnUiSync([] {}));
  gui->Finish();
  gui->Finish();
}

// SIGTERM while the window is hidden in the tray quits as the tray's "退出"
// does: the quit hook (and with it the manager's shutdown) runs once, and
// the window is not brought up on the way out.
TEST_F(GuiApplicationTest, SigtermWhileHiddenQuitsOnceLikeTheTraysQuit) {
  struct Case {
    const char* what;
    bool by_signal;
  };
  for (const Case c : {Case{"SIGTERM", true}, Case{"the tray's 退出", false}}) {
    SCOPED_TRACE(c.what);
    ui::TestShellHost host;
    qorv::testing::TempDir data;
    qorv::testing::KeepTrackerListsOffline(data.path());
    Json s = Json::parse(data.Read("qorv_settings.json"));
    s["close_to_tray"] = true;
    s["release_memory_on_tray"] = false;
    data.Write("qorv_settings.json", s.dump());
    GuiApplication::Options o;
    o.data_dir = data.path();
    o.capture_process_output = false;
    auto started = GuiApplication::Start(host, std::move(o));
    ASSERT_TRUE(started);
    GuiApplication& gui = **started;
    auto window = host.CurrentWindow();
    (void)host.RunOnUiSync([&] { window->Close(); });
    ASSERT_FALSE(window->IsVisible());
    int hooks = 0;
    host.SetQuitHook([&] {
      ++hooks;
      gui.OnQuit();
    });
    // The watcher's thread starts with the signal blocked, as every thread
    // of the program does; only it can take the signal sent to it.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    {
      StopSignalWatcher watcher(host);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (c.by_signal) {
        ASSERT_EQ(pthread_kill(watcher.NativeHandle(), SIGTERM), 0);
      } else {
        auto menu = gui.TrayMenu();
        auto quit = std::find_if(menu.begin(), menu.end(), [](const auto& m) { return m.label == "退出"; });
        ASSERT_NE(quit, menu.end());
        (void)host.RunOnUiSync(quit->activate);
      }
      host.Run();
      EXPECT_EQ(watcher.Stopped(), c.by_signal);
    }
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(log_.Contains("[Main] 收到退出信号 terminated，正在安全停止下载任务"), c.by_signal);
    EXPECT_FALSE(window->IsVisible());
    EXPECT_FALSE(Has(window->Operations(), "Present"));
    gui.Finish();
    log_.Clear();
  }
}

// The tray's menu: its items in order, and the first brings a hidden window
// back with the same page.
TEST_F(GuiApplicationTest, TrayMenuShowsTheHiddenWindow) {
  auto gui = Start(Json{{"close_to_tray", true}, {"release_memory_on_tray", false}});
  ASSERT_TRUE(gui);
  auto menu = gui->TrayMenu();
  std::vector<std::string> labels;
  for (const auto& m : menu) labels.push_back(m.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"显示主界面", "全部开始", "全部暂停", "", "退出"}));
  auto window = host_.CurrentWindow();
  CloseWindow();
  ASSERT_FALSE(window->IsVisible());
  (void)host_.RunOnUiSync(menu.front().activate);
  ASSERT_TRUE(Eventually([&] { return window->IsVisible(); }));
  EXPECT_EQ(host_.CurrentWindow(), window);
  // The task operations return at once and run beside the UI thread.
  (void)host_.RunOnUiSync(menu[1].activate);
  (void)host_.RunOnUiSync(menu[2].activate);
  host_.Quit();
  host_.Run();
}

// A page on the bridge: records the events it receives and sends its own.
class FakePage {
 public:
  explicit FakePage(GuiApplication& gui) : gui_(gui) {
    session_ = gui.Bridge().Connect(
        [this](std::string text) {
          std::lock_guard lock(mu_);
          received_.push_back(Json::parse(text));
        },
        ui::SessionTrust::kAuthenticatedPage);
    gui.OnPageOpen(session_);
  }
  ~FakePage() { Close(); }
  void Emit(const std::string& name, const Json& data = nullptr) {
    Json m{{"t", "emit"}, {"name", name}};
    if (!data.is_null()) m["data"] = data;
    gui_.Bridge().Receive(session_, m.dump());
  }
  // The payloads of the named events received so far.
  std::vector<Json> Events(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& m : received_) {
      if (m.value("t", "") == "ev" && m.value("name", "") == name) out.push_back(m.value("data", Json()));
    }
    return out;
  }
  void Close() {
    if (!session_) return;
    gui_.Bridge().Disconnect(session_);
    gui_.OnPageClosed(session_);
    session_ = nullptr;
  }

 private:
  GuiApplication& gui_;
  std::shared_ptr<ui::BridgeSession> session_;
  mutable std::mutex mu_;
  std::vector<Json> received_;
};

constexpr const char* kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=wired";

TEST_F(GuiApplicationTest, AutostartWithASourceOpensTheWindowAndDeliversItOnceThePageIsReady) {
  auto gui = Start(Json::object(), GuiLaunch{.autostart = true, .debug = false, .debug_takeover_filter_rules = false,
                                             .args = {kMagnet}, .cwd = "/"});
  ASSERT_TRUE(gui);
  ASSERT_TRUE(host_.CurrentWindow());
  EXPECT_FALSE(log_.Contains("[Main] 当前为自动启动模式，初始不创建主窗口"));
  FakePage page(*gui);
  EXPECT_TRUE(page.Events("open_bt_source").empty());
  page.Emit("bt_external_source_ready");
  ASSERT_TRUE(Eventually([&] { return !page.Events("open_bt_source").empty(); }));
  const Json got = page.Events("open_bt_source").front();
  EXPECT_EQ(got.value("kind", ""), "magnet");
  EXPECT_NE(got.value("value", "").find("0123456789abcdef0123456789abcdef01234567"), std::string::npos) << got.dump();
  EXPECT_EQ(got.value("delivery_id", ""), "1");
  page.Close();
  host_.Quit();
  host_.Run();
}

// What the application handed the UI thread outlives it: a close the page
// asked for is still queued, and the window keeps its closing hook. Both run
// after the application is gone and touch nothing of it.
TEST_F(GuiApplicationTest, UiWorkQueuedBeforeTheApplicationEndedDoesNothingAfterwards) {
  auto gui = Start(Json{{"close_to_tray", true}, {"release_memory_on_tray", false}});
  ASSERT_TRUE(gui);
  auto window = host_.CurrentWindow();
  ASSERT_TRUE(window);
  // Hold the UI thread so that the page's close stays queued behind this.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  host_.Post([released] { released.wait(); });
  {
    FakePage page(*gui);
    page.Close();
  }
  gui.reset();
  release.set_value();
  ASSERT_TRUE(host_.RunOnUiSync([] {}));
  EXPECT_FALSE(window->Closed());
  // Without an application to hide it to the tray, a close goes through.
  ASSERT_TRUE(host_.RunOnUiSync([&] { window->Close(); }));
  EXPECT_TRUE(window->Closed());
  host_.Quit();
  host_.Run();
}

// The first instance listens; a second launch's magnet, with its own
// working folder and activation token, reaches the page through the broker
// and brings the hidden window up. A page that goes away before confirming gets it again
// under a new number, and the old number is refused.
TEST_F(GuiApplicationTest, AHandedOverSourceReachesThePageAndAStaleAckIsRefused) {
  qorv::testing::TempDir runtime;
  shell::HandoverOptions hopts;
  hopts.dir = runtime.path();
  auto first = DesktopLaunch::Begin({}, "/", shell::LaunchHandover{{"qorv"}, "/", ""}, hopts);
  ASSERT_FALSE(first->HandedOver());
  ASSERT_FALSE(first->SocketPath().empty());

  qorv::testing::KeepTrackerListsOffline(data_.path());
  Json s = Json::parse(data_.Read("qorv_settings.json"));
  s["close_to_tray"] = true;
  s["release_memory_on_tray"] = false;
  data_.Write("qorv_settings.json", s.dump());
  GuiApplication::Options o;
  o.data_dir = data_.path();
  o.capture_process_output = false;
  auto started = GuiApplication::Start(host_, std::move(o), std::move(first));
  ASSERT_TRUE(started) << started.error().Message();
  GuiApplication& gui = **started;
  auto window = host_.CurrentWindow();
  ASSERT_TRUE(window);
  CloseWindow();  // hidden to the tray
  ASSERT_FALSE(window->IsVisible());

  auto page = std::make_unique<FakePage>(gui);
  page->Emit("bt_external_source_ready");
  auto second =
      DesktopLaunch::Begin({kMagnet}, "/tmp", shell::LaunchHandover{{"qorv", kMagnet}, "/tmp", "launch-token-7"}, hopts);
  EXPECT_EQ(second->HandedOver(), std::optional<int>(0));
  ASSERT_TRUE(Eventually([&] { return !page->Events("open_bt_source").empty(); }));
  EXPECT_EQ(page->Events("open_bt_source").front().value("delivery_id", ""), "1");
  EXPECT_TRUE(log_.Contains("[Main] 检测到第二实例启动，外部 BT 来源: true"));
  ASSERT_TRUE(Eventually([&] { return Has(window->Operations(), "Present"); }));
  EXPECT_TRUE(window->IsVisible());
  // The second launch's activation token goes with the bring-to-front it
  // asked for (a Wayland compositor raises the window only with it).
  const auto ops = window->Operations();
  const auto token_at = std::find(ops.begin(), ops.end(), "SetActivationToken launch-token-7");
  ASSERT_NE(token_at, ops.end());
  EXPECT_NE(std::find(token_at, ops.end(), "Present"), ops.end());

  // The page goes before confirming: the source waits for the next page.
  page->Close();
  ASSERT_TRUE(Eventually([&] { return gui.Broker().InFlight() == std::nullopt && gui.Broker().Pending() == 1; }));
  page = std::make_unique<FakePage>(gui);
  page->Emit("bt_external_source_ready");
  ASSERT_TRUE(Eventually([&] { return !page->Events("open_bt_source").empty(); }));
  EXPECT_EQ(page->Events("open_bt_source").front().value("delivery_id", ""), "2");
  page->Emit("bt_external_source_consumed", "1");
  ASSERT_TRUE(Eventually([&] { return log_.Contains("[Main] 忽略无效或过期的外部 BT 来源确认: \"1\""); }));
  EXPECT_TRUE(gui.Broker().InFlight());
  page->Emit("bt_external_source_consumed", "2");
  ASSERT_TRUE(Eventually([&] { return !gui.Broker().InFlight(); }));
  EXPECT_EQ(gui.Broker().Pending(), 0u);
  page->Close();
  host_.Quit();
  host_.Run();
}

}  // namespace
}  // namespace qorv::app
