/*
 * Drives a TestShellHost through its Test.* calls and checks the effect on the host's dialogs,
 * windows, launch handler and displays. The fixture registers the bindings in a table and moves it
 * into a BridgeCore; a call then goes in as JSON text and its reply comes back the same way. What
 * is scripted over the bridge is observed on the C++ side, and the last test checks the quit
 * sequence without a bridge.
 */
#include "ui/test_shell_host.h"

#include <gtest/gtest.h>

#include "ui/bridge_core.h"

namespace qorv::ui {
namespace {

// The Test.* bindings, called the way the harness calls them: by name over
// the bridge.
class TestShellBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is moved into the bridge, so the bindings have to be added before that.
    BindingTable table;
    ASSERT_TRUE(AddTestShellBindings(host_, table));
    bridge_ = std::make_unique<BridgeCore>(std::move(table));
  }
  void TearDown() override {
    // The bridge goes down before the host its bindings act on. Quit comes before Run, so that Run
    // returns instead of serving the loop.
    bridge_->Shutdown();
    host_.Quit();
    host_.Run();
  }
  // `args` is the call's argument list (mind nlohmann's braces: {x} with
  // one JSON value x is x itself, not [x]).
  Json Call(const std::string& name, Json args) {
    // CallNow returns the reply itself, so one fixed id is enough.
    Json msg = {{"t", "call"}, {"id", 1}, {"n", name}, {"a", std::move(args)}};
    return Json::parse(bridge_->CallNow(msg.dump()));
  }

  TestShellHost host_;
  std::unique_ptr<BridgeCore> bridge_;
};

TEST_F(TestShellBindings, ScriptDialogsDropsLaunchesAndDisplays) {
  EXPECT_EQ(Call("Test.PushDialogAnswer", {"/tmp/a.torrent"})["ok"], true);
  // A null answer scripts a cancel. Answers are used in the order pushed: Open gets the path, Save
  // gets this one.
  EXPECT_EQ(Call("Test.PushDialogAnswer", {nullptr})["ok"], true);
  auto first = host_.GetDialogs().Open({.title = "t", .can_choose_files = true, .can_choose_directories = false, .filters = {}});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "/tmp/a.torrent");
  auto second = host_.GetDialogs().Save({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), kDialogCancelledText);
  const Json requests = Call("Test.DialogRequests", Json::array())["v"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["kind"], "open");
  EXPECT_EQ(requests[1]["kind"], "save");

  // Without a window a drop has nowhere to go.
  EXPECT_EQ(Call("Test.DropFiles", Json::array({Json::array({"/x.torrent"})}))["v"], false);
  std::vector<std::string> dropped;
  std::shared_ptr<WindowRef> window;
  (void)host_.RunOnUiSync([&] {
    window = host_.CreateWindow({});
    window->OnFilesDropped([&](std::vector<std::string> p) { dropped = std::move(p); });
  });
  EXPECT_EQ(Call("Test.DropFiles", Json::array({Json::array({"/x.torrent", "/y.txt"})}))["v"], true);
  // The drop is passed on unfiltered, in order: "/y.txt" arrives although it is no torrent.
  EXPECT_EQ(dropped, (std::vector<std::string>{"/x.torrent", "/y.txt"}));

  std::vector<std::string> launched;
  host_.SetSecondLaunchHandler([&](std::vector<std::string> argv, std::string cwd) {
    launched = argv;
    launched.push_back(cwd);
  });
  EXPECT_EQ(Call("Test.SecondLaunch", Json::array({Json::array({"qorv", "--autostart"}), "/home"}))["v"], true);
  EXPECT_EQ(launched, (std::vector<std::string>{"qorv", "--autostart", "/home"}));

  // The outer array is the argument list, the inner one its single argument, the list of displays.
  EXPECT_EQ(Call("Test.SetDisplays", Json::array({Json::array({Json{{"x", 0}, {"y", 0}, {"width", 1440}, {"height", 900}}})}))["ok"],
            true);
  EXPECT_EQ(*host_.Displays(), (std::vector<Rect>{{0, 0, 1440, 900}}));
}

TEST_F(TestShellBindings, MalformedArgumentsAreErrorsNotCrashes) {
  struct Case {
    const char* name;
    Json args;
  };
  // The rows cover a missing argument, a wrong type, and a wrong type inside a list; each must
  // come back as a reply with ok false.
  const Case cases[] = {
      {"Test.PushDialogAnswer", Json::array()},
      {"Test.PushDialogAnswer", {42}},
      {"Test.DropFiles", {"/not/a/list"}},
      {"Test.DropFiles", Json::array({Json::array({1, 2})})},
      {"Test.SecondLaunch", Json::array({Json::array({"qorv"})})},
      {"Test.SecondLaunch", {"qorv", "/"}},
      {"Test.SetDisplays", {"wide"}},
  };
  for (const auto& c : cases) {
    const Json reply = Call(c.name, c.args);
    EXPECT_EQ(reply["ok"], false) << c.name << " " << c.args.dump();
  }
}

TEST(TestShellHostRun, QuitRunsTheHookOnTheUiThreadThenRunReturns) {
  TestShellHost host;
  std::thread::id hook_thread;
  // The hook is set before Quit and does its work inside Run, so its thread id is read only after
  // Run has returned.
  host.SetQuitHook([&] {
    hook_thread = std::this_thread::get_id();
    // Everyone else's UI work is refused while the hook runs.
    EXPECT_FALSE(host.RunOnUiSync([] {}));
  });
  host.Quit();
  host.Run();
  EXPECT_EQ(hook_thread, host.Scripted().UiThreadId());
}

}  // namespace
}  // namespace qorv::ui
