#pragma once
// The desktop application's start-up, run and shutdown, written once
// against ShellHost: the GTK window and the test carrier's TestShellHost
// both run it, so its rules are the same in either and testable without a
// display. What only a display can do (the run loop, the tray, the
// images) stays with the host's own entry.
//
// Order (the entry has made its DesktopLaunch, which handed a second
// launch over, and then taken the single-instance locks): the
// manager (not headless, capturing the process's output once its context
// is set), App, the bridge over App's methods, the shell builtins and the
// host's own bindings, the shell's notification service, the debug data,
// the window size, the extension API's directory picker, the caller's
// before_log_capture step, the run context (which starts the log capture),
// the native notification service, the activation handler and the
// broker's emitter, the event emitter and the main window.
//
// Threads: Start and Finish on the entry's thread; OnQuit on the UI thread
// (the host's quit path); the window functions marshal onto the UI thread
// themselves; the page hooks and OnSecondLaunch from any thread.
// Ownership: the entry owns the GuiApplication and the host, and destroys
// the application (after Finish) before the host.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/desktop_launch.h"
#include "app/ui_work_gate.h"
#include "base/error.h"
#include "config/app_settings.h"
#include "ui/app.h"
#include "ui/binding_table.h"
#include "ui/bridge_core.h"
#include "ui/shell_builtins.h"
#include "ui/shell_host.h"

namespace qorv::manager {
class DownloadManager;
class NotificationService;
}  // namespace qorv::manager

namespace qorv::remote {
class ExtensionAPIServer;
}  // namespace qorv::remote

namespace qorv::app {

inline constexpr std::string_view kWindowTitle = "Ondrel Download Manager v1.0.4";

// The switches of a desktop launch and what the rest of the command line
// and the working folder hold.
struct GuiLaunch {
  bool autostart = false;
  bool debug = false;
  bool debug_takeover_filter_rules = false;
  std::vector<std::string> args;  // after the program path
  std::string cwd;
};

// The window's size at start-up: 1280 x 720 scaled by ui_scale (50 to 200,
// else 100) and fitted into display 0 with 60 points kept for the panels;
// 1000 x 700 scaled when no display is known.
ui::Size StartupWindowSize(int64_t ui_scale, const Result<std::vector<ui::Rect>>& displays);

class GuiApplication {
 public:
  struct Options {
    GuiLaunch launch;
    std::string platform = "linux";
    // The shell's notification service; null: notifications are off.
    std::shared_ptr<manager::NotificationService> notifications;
    // Writes the icon file that notifications show and gives its path;
    // null: notifications go without one.
    std::function<Result<std::string>()> notification_icon;
    // The data folder (empty: the user's); tests give their own.
    std::string data_dir;
    // Whether the run context captures the process's standard streams and
    // logger into app_log, as the desktop application does; tests that
    // share their process with the test runner turn it off.
    bool capture_process_output = true;
    // Adds the host's own bindings beside App's and the builtins.
    std::function<Status(ui::BindingTable& table)> extra_bindings;
    // Runs right before the run context starts the log capture: what is
    // printed here reaches standard output but never app_log or the log
    // file. A failure ends the start-up.
    std::function<Status(GuiApplication& app)> before_log_capture;
  };

  // Runs the start-up against `host`, which must outlive the application.
  // `launch` is the launch's first steps (the broker, the activation
  // controller, the hand-over listener), taken over for the process's
  // life; null: made here from options.launch, with no listener.
  static Result<std::unique_ptr<GuiApplication>> Start(ui::ShellHost& host, Options options,
                                                       std::unique_ptr<DesktopLaunch> launch = nullptr);
  ~GuiApplication();
  GuiApplication(const GuiApplication&) = delete;
  GuiApplication& operator=(const GuiApplication&) = delete;

  ui::BridgeCore& Bridge() { return *bridge_; }
  ui::App& GetApp() { return *app_; }
  manager::DownloadManager& Manager() { return *manager_; }
  ui::LaunchBroker& Broker() { return launch_->Broker(); }

  // The host's quit hook, on the UI thread: shuts the manager down.
  void OnQuit();
  // After the run: shuts the manager down unless that happened, stops the
  // native notification service and the bridge. Idempotent.
  void Finish();

  // A second launch handed over (argv with the program path first).
  void OnSecondLaunch(const std::vector<std::string>& argv, const std::string& cwd);
  // The desktop opened a file with us, or a URL (a magnet link): its
  // source goes to the broker and, when it was one, the window comes up.
  void OnOpened(const std::string& file_or_url);
  // The page of the main window has connected (its events go to it) or
  // gone: a gone page is the window closing, with its closing rules, and
  // takes no external sources until a page reports ready again.
  void OnPageOpen(const std::shared_ptr<ui::BridgeSession>& session);
  void OnPageClosed(const std::shared_ptr<ui::BridgeSession>& session);

  // The tray's menu, top to bottom; an item without a label is a
  // separator. The actions run on the UI thread and return at once: the
  // task operations go to a thread of their own, quitting is the host's.
  struct MenuItem {
    std::string label;
    std::function<void()> activate;
  };
  std::vector<MenuItem> TrayMenu();

  // Brings the main window up, merging requests that arrive together.
  void ActivateMainWindow();
  // True when the window was missing, hidden or minimised; activates it in
  // every case.
  bool EnsureMainWindow();

 private:
  GuiApplication(ui::ShellHost& host, Options options, std::unique_ptr<DesktopLaunch> launch);
  // The start-up, in the order the header lists; its steps below.
  Status start();
  void createManager();
  Status createBridge();  // App, the shell builtins, the bindings and the bridge
  void installShellNotifications();
  // The native service, and the permission asked on a joined thread.
  void startNativeNotifications();
  // The activation handler, the broker's emitter, the event emitter and
  // the window hooks of App and the manager.
  void connectWindowHooks();
  void openFirstWindow();  // unless a launch at login without a source
  void createMainWindow(bool hidden);  // UI thread
  void showMainWindow();               // UI thread
  bool onClosing();                    // UI thread, the window's closing hook
  void shutdownOnce(std::string_view failure_prefix);
  // Runs `fn` on a thread joined by Finish; dropped once Finish began.
  void runInBackground(std::function<void()> fn);

  // ---- set at construction ----
  ui::ShellHost& host_;
  Options options_;

  // ---- built by start(), destroyed in reverse ----
  std::unique_ptr<manager::DownloadManager> manager_;
  // The manager's, kept when its factory built it (null without it), to
  // install the folder picker.
  remote::ExtensionAPIServer* extension_api_ = nullptr;
  std::unique_ptr<ui::App> app_;
  std::unique_ptr<ui::ShellBuiltins> builtins_;
  std::unique_ptr<ui::BridgeCore> bridge_;
  ui::Size window_size_;

  // UI thread only.
  bool creating_window_ = false;
  // Guards what is posted to the UI thread and the window's hooks; closed by Finish.
  UiWorkGate ui_work_;

  std::atomic<bool> activation_pending_{false};
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> finished_{false};
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;  // guarded by threads_mu_; joined by Finish

  // Set at construction. Last, so destroyed first: its listener, broker
  // and controller call into the bridge and this object.
  std::unique_ptr<DesktopLaunch> launch_;
};

}  // namespace qorv::app
