// The program in its real window, on the virtual X display that xvfb-run
// gives this binary: a first `qorv --autostart` starts in the tray with a
// download running; a second `qorv 'magnet:?…'` is handed to it and ends
// with 0, and the first brings its window up, whose page (the one built
// into the executable) receives the link and confirms it; SIGTERM then
// closes the window and ends the process with 0, the download saved.
//
// Skipped without a display or xwininfo, or when the build embeds the
// placeholder page (no front-end build), which never speaks.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/gui_startup.h"
#include "base/file_util.h"
#include "base/json.h"
#include "config/app_settings.h"
#include "manager/lmdb_task_store.h"
#include "qorv_paths/QORV_BINARY.h"
#include "rpc_client.h"
#include "support/nginx_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "ui/ui_assets.h"

namespace qorv::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=handed";
constexpr const char* kToken = "tok";

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"/config/Qorv", "/run", "/cache", "/data", "/home"}) {
      ASSERT_TRUE(MakeDirs(dir_.path() + sub, 0700));
    }
  }

  // Both launches see the same user: the same folders and display.
  qorv::testing::Subprocess launch(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), QORV_BINARY);
    return qorv::testing::Subprocess(std::move(args), dir_.File(log),
                                     {"HOME=" + dir_.path() + "/home", "XDG_CONFIG_HOME=" + dir_.path() + "/config",
                                      "XDG_RUNTIME_DIR=" + dir_.path() + "/run",
                                      "XDG_CACHE_HOME=" + dir_.path() + "/cache",
                                      "XDG_DATA_HOME=" + dir_.path() + "/data", "TMPDIR=" + dir_.path(),
                                      // Process-lifetime objects are not freed at exit by design.
                                      "ASAN_OPTIONS=detect_leaks=0"});
  }

  void writeSettings(const Json& patch) {
    Json s = config::ToJson(config::DefaultSettings());
    s["bt_settings"]["tracker_subscriptions_enabled"] = false;
    s.merge_patch(patch);
    std::ofstream(dir_.path() + "/config/Qorv/qorv_settings.json") << s.dump(2);
  }

  // Whether a window with the title is mapped and viewable on the display.
  bool windowViewable() {
    const std::string out = dir_.File("xwininfo.txt");
    std::remove(out.c_str());  // the probe's output is appended
    qorv::testing::Subprocess probe({"xwininfo", "-name", std::string(kWindowTitle)}, out);
    probe.Wait();
    return dir_.Read("xwininfo.txt").find("Map State: IsViewable") != std::string::npos;
  }

  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static Json call(int port, const std::string& method, Json params = Json::array()) {
    auto reply = testing::PostRPC(port, testing::RPCBody(method, kToken, std::move(params)));
    return reply ? testing::ReplyBody(*reply) : Json();
  }

  qorv::testing::TempDir dir_;
};

TEST_F(DesktopWindowTest, SecondLaunchIsHandedToTheWindowAndSigtermSavesTheDownload) {
  if (ui::UIAssetsArePlaceholder()) GTEST_SKIP() << "this build embeds the placeholder page (no front-end build)";
  if (!std::getenv("DISPLAY") || !qorv::testing::HaveProgram("xwininfo")) {
    GTEST_SKIP() << "needs an X display (xvfb-run) and xwininfo";
  }
  qorv::testing::TempDir served;
  served.Write("big.bin", std::string(16 << 20, 'w'));
  qorv::testing::NginxServer nginx(served.path());
  ASSERT_TRUE(nginx.ok());
  const int port = qorv::testing::FreePort();
  writeSettings({{"aria2_rpc_enabled", true},
                 {"aria2_rpc_port", port},
                 {"aria2_rpc_token", kToken},
                 // Still running at the signal.
                 {"speed_limit", 1 << 20},
                 {"default_save_path", dir_.path()},
                 {"enable_file_categories", false},
                 // The page confirms a link at once, with a note that BitTorrent is off.
                 {"bt_settings", {{"enabled", false}}}});

  auto first = launch({"--autostart"}, "first.log");
  ASSERT_TRUE(qorv::testing::WaitForPort("127.0.0.1", port)) << dir_.Read("first.log");
  EXPECT_FALSE(windowViewable());
  const Json added = call(port, "aria2.addUri", Json::array({Json::array({nginx.URL("/big.bin")})}));
  ASSERT_TRUE(added.contains("result") && added["result"].is_string()) << added.dump();
  const std::string gid = added["result"].get<std::string>();
  long long seen = 0;
  ASSERT_TRUE(eventually([&] {
    const Json st = call(port, "aria2.tellStatus", Json::array({gid}));
    if (st.contains("result")) seen = std::stoll(st["result"].value("completedLength", "0"));
    return seen > 0;
  })) << dir_.Read("first.log");

  auto second = launch({kMagnet}, "second.log");
  EXPECT_EQ(second.Wait(), 0) << dir_.Read("second.log");
  const auto firstLog = [&] { return dir_.Read("first.log"); };
  EXPECT_TRUE(eventually([&] { return firstLog().find("[Main] 检测到第二实例启动，外部 BT 来源: true") != std::string::npos; }))
      << firstLog();
  // The page of the new window took the link and said so.
  EXPECT_TRUE(eventually([&] { return firstLog().find("[Main] 页面已接收外部 BT 来源: \"1\"") != std::string::npos; }))
      << firstLog();
  EXPECT_TRUE(eventually([&] { return windowViewable(); })) << dir_.Read("xwininfo.txt");

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << firstLog();
  EXPECT_NE(firstLog().find("[Main] 收到退出信号 terminated，正在安全停止下载任务"), std::string::npos) << firstLog();
  EXPECT_FALSE(windowViewable());

  auto store = manager::LmdbTaskStore::NewLmdbTaskStore(dir_.path() + "/config/Qorv/qorv_tasks.db");
  ASSERT_TRUE(store) << store.error().Message();
  auto tasks = (*store)->LoadAllTasks();
  ASSERT_TRUE(tasks) << tasks.error().Message();
  downloader::TaskPtr stored;
  for (const auto& t : *tasks) {
    if (t->ID == gid) stored = t;
  }
  ASSERT_TRUE(stored);
  const std::string out = firstLog();
  EXPECT_EQ(stored->Status, downloader::TaskStatus::kPaused) << out.substr(out.size() - std::min<size_t>(out.size(), 4000));
  EXPECT_GE(stored->Downloaded.load(), seen);
  ASSERT_TRUE((*store)->Close());
}

// Without a display the window cannot open: a clear error that names the
// headless road, and a failed exit.
TEST_F(DesktopWindowTest, WithoutADisplayItSaysSoAndFails) {
  writeSettings(Json::object());
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto p = launch({}, "nodisplay.log");
  const int code = p.Wait();
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(code, 1);
  const std::string out = dir_.Read("nodisplay.log");
  EXPECT_NE(out.find("DISPLAY"), std::string::npos) << out;
  EXPECT_NE(out.find("--cli"), std::string::npos) << out;
}

}  // namespace
}  // namespace qorv::app
