#pragma once
// GtkShellHost: the ShellHost of the desktop window. The thread that calls
// Create becomes the UI thread and must call Run, which runs the GTK main
// loop until Quit.
//
// Quitting: Quit (from any thread, also before Run, e.g. from the signal
// watcher) marks the host quitting at once. From then on RunOnUiSync fails
// without running its function, a RunOnUiSync still waiting is released
// with the same error (its function will never run), dialogs still open
// fail and close, and Post drops its work. Then, on the UI thread, the quit
// hook runs and the main loop ends; Run returns after closing the windows.
//
// Threads: see shell_host.h. The quit hook and every window callback run
// on the UI thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "shell/gtk/page_source.h"
#include "ui/bridge_core.h"
#include "ui/shell_host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkNativeDialog GtkNativeDialog;

namespace qorv::shell::gtk {

class GtkPageWindow;
class GtkTray;
struct TrayOptions;

class GtkShellHost final : public ui::ShellHost, private ui::Dialogs, private ui::Clipboard {
 public:
  struct Options {
    std::string application_id = "qorv";
    PageSource page;
    // Opens an http(s) address; empty: xdg-open, started without a shell.
    std::function<Status(const std::string& url)> open_external;
    // The web inspector and the page's context menu.
    bool developer_extras = false;
    // The page's console lines go to standard output (tests).
    bool console_to_stdout = false;
    // Where the page keeps its own small preferences (theme, view mode);
    // empty: in memory only.
    std::string page_data_dir;
  };

  // Opens the display; fails without one. Call on the future UI thread.
  static Result<std::unique_ptr<GtkShellHost>> Create(Options options, int* argc = nullptr, char*** argv = nullptr);
  ~GtkShellHost() override;
  GtkShellHost(const GtkShellHost&) = delete;
  GtkShellHost& operator=(const GtkShellHost&) = delete;

  // Runs the main loop until Quit; then closes the windows. UI thread.
  int Run();
  // Runs on the UI thread when quitting begins, before the loop ends.
  void SetQuitHook(std::function<void()> hook);
  bool Quitting() const;
  // Where the windows' pages connect (null: their calls go nowhere). The
  // bridge is built over bindings that need the host, so it comes after,
  // before Run; a window made earlier joins it when its page first speaks.
  // It must outlive the windows' widgets (Run's end closes them). UI thread.
  void SetBridge(ui::BridgeCore* bridge) { bridge_ = bridge; }
  ui::BridgeCore* Bridge() const { return bridge_; }
  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

  // ---- ShellHost ----
  Status RunOnUiSync(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  std::shared_ptr<ui::WindowRef> CreateWindow(const ui::WindowOptions& options) override;
  Result<std::vector<ui::Rect>> Displays() override;
  ui::Dialogs& GetDialogs() override { return *this; }
  ui::Clipboard& GetClipboard() override { return *this; }
  Status OpenExternalURL(const std::string& url) override;
  void Quit() override;

  // ---- the tray (UI thread) ----
  // Shows the tray icon with its menu; replaces an earlier one.
  Status ShowTray(const TrayOptions& options);
  // Whether a tray host can show the icon. Without one, hiding a window
  // would leave it unreachable, so the windows minimise instead.
  bool TrayReachable() const;

  // ---- for the windows (UI thread) ----
  const Options& GetOptions() const { return options_; }
  void* WebContext() const { return web_context_; }
  // The window dialogs are attached to: the last one created that is open.
  GtkWidget* DialogParent() const;

 private:
  struct Wait;
  explicit GtkShellHost(Options options);

  // Dialogs
  Result<std::string> Open(const ui::OpenDialogOptions& options) override;
  Result<std::string> Save(const ui::SaveDialogOptions& options) override;
  // Clipboard
  Result<std::string> GetText() override;
  Status SetText(const std::string& text) override;

  // Runs `start` on the UI thread and waits until it (or what it started)
  // calls the completion; released with the quitting error when quitting
  // begins. `async` says `start` only starts the work (a dialog), so the
  // wait may be released while it runs.
  Result<std::string> waitOnUi(std::function<void(std::shared_ptr<Wait>)> start, bool async);
  Result<std::string> runDialog(std::function<GtkNativeDialog*()> make);
  void finishQuit();

  Options options_;
  const std::thread::id ui_thread_;
  void* web_context_ = nullptr;  // WebKitWebContext*, UI thread
  ui::BridgeCore* bridge_ = nullptr;  // UI thread

  mutable std::mutex mu_;  // leaf; never held while running posted work
  bool quitting_ = false;                 // guarded by mu_
  std::set<std::shared_ptr<Wait>> waits_;  // guarded by mu_
  std::function<void()> quit_hook_;       // guarded by mu_

  // UI thread only.
  std::vector<std::weak_ptr<GtkPageWindow>> windows_;
  std::set<GtkNativeDialog*> open_dialogs_;
  std::unique_ptr<GtkTray> tray_;
  bool quit_done_ = false;
};

}  // namespace qorv::shell::gtk
