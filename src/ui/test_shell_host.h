#pragma once
// TestShellHost: the shell of the test carrier (qorv --ui-test-bridge), a
// ShellHost without a display. It runs the real UI thread of a
// ScriptedShellHost; the "window" is a recorded ScriptedWindow whose page
// is the connected bridge client. Dialogs answer from a scripted queue,
// file drops and second launches are injected, the clipboard is in memory
// and opened addresses are recorded, all through the Test.* bindings
// (AddTestShellBindings) that only this host registers. Quit runs the quit
// hook on the UI thread and then ends Run, as the window's application
// would, so the process exits.
//
// Threads: everything from any thread except Run (the entry's thread).
// Owns the scripted host and with it the UI thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/binding_table.h"
#include "ui/scripted_shell_host.h"
#include "ui/shell_host.h"

namespace qorv::ui {

class TestShellHost final : public ShellHost {
 public:
  using SecondLaunchHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  TestShellHost() = default;
  TestShellHost(const TestShellHost&) = delete;
  TestShellHost& operator=(const TestShellHost&) = delete;

  // ---- ShellHost ----
  Status RunOnUiSync(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  // The window of the page; the last one made is the one drops go to.
  std::shared_ptr<WindowRef> CreateWindow(const WindowOptions& options) override;
  Result<std::vector<Rect>> Displays() override { return scripted_.Displays(); }
  Dialogs& GetDialogs() override { return scripted_.GetDialogs(); }
  Clipboard& GetClipboard() override { return scripted_.GetClipboard(); }
  Status OpenExternalURL(const std::string& url) override { return scripted_.OpenExternalURL(url); }
  // Starts quitting once; later calls do nothing.
  void Quit() override;

  // ---- the run ----
  // Runs on the UI thread while quitting, before Run returns.
  void SetQuitHook(std::function<void()> hook);
  void SetSecondLaunchHandler(SecondLaunchHandler handler);
  // Waits for Quit, runs the quit hook, then stops the UI thread's queue.
  void Run();

  // ---- the script ----
  ScriptedShellHost& Scripted() { return scripted_; }
  // The current window's drop handler receives the paths, on the UI
  // thread; false without a window.
  bool DropFiles(std::vector<std::string> paths);
  // Hands a launch over as a second instance would; false without a
  // handler.
  bool SecondLaunch(std::vector<std::string> argv, std::string cwd);
  std::shared_ptr<ScriptedWindow> CurrentWindow() const;

 private:
  ScriptedShellHost scripted_;
  mutable std::mutex mu_;  // leaf
  std::condition_variable quit_cv_;
  bool quit_requested_ = false;                // guarded by mu_
  std::function<void()> quit_hook_;            // guarded by mu_
  SecondLaunchHandler second_launch_;          // guarded by mu_
  std::shared_ptr<ScriptedWindow> window_;     // guarded by mu_
};

// The Test.* bindings through which a test drives the host from the page's
// side of the bridge: "Test.PushDialogAnswer" (a path, or null for a
// cancel), "Test.DropFiles" (paths), "Test.SecondLaunch" (argv, cwd),
// "Test.SetDisplays" ([{x,y,width,height}]), "Test.WindowOperations",
// "Test.OpenedURLs", "Test.DialogRequests". Registered only for this host,
// never in the window's build of the table.
Status AddTestShellBindings(TestShellHost& host, BindingTable& table);

}  // namespace qorv::ui
