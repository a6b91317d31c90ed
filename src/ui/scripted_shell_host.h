#pragma once
// ScriptedShellHost: a ShellHost without a display, for tests and for the
// test carrier. It has a real UI thread (so marshalling is exercised), a
// window that records what was done to it, dialogs that answer from a
// scripted queue and record their options, settable displays, an
// in-memory clipboard and a list of opened URLs.
//
// Threads: everything from any thread; window methods on the UI thread
// (the window counts calls made elsewhere, so tests can see a missing
// marshal). Owns its UI thread, joined by the destructor.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/shell_host.h"

namespace qorv::ui {

class ScriptedWindow final : public WindowRef {
 public:
  explicit ScriptedWindow(std::thread::id ui_thread, WindowOptions options);

  void Show() override;
  void Hide() override;
  void Present() override;
  void Iconify() override;
  void ToggleMaximize() override;
  void Close() override;
  bool IsVisible() const override;
  bool IsMinimized() const override;
  Point Position() const override;
  Size GetSize() const override;
  void SetSize(Size size) override;
  void Center() override;
  void StartMoveDrag() override;
  void OnClosing(std::function<bool()> hook) override;
  void OnFilesDropped(std::function<void(std::vector<std::string>)> handler) override;
  void SetActivationToken(const std::string& token) override;

  // ---- for tests, from any thread ----
  void SetState(bool visible, bool minimized);
  void SetGeometry(Point position, Size size);
  // What was done, in order: "Show", "Present", "SetSize 1440x840", ...
  std::vector<std::string> Operations() const;
  // Window calls that did not run on the UI thread.
  int OffUiThreadCalls() const;
  bool Closed() const;
  // Runs the drop handler as the window would.
  void DropFiles(std::vector<std::string> paths);

 private:
  void record(std::string op);

  const std::thread::id ui_thread_;
  mutable std::mutex mu_;  // leaf
  WindowOptions options_;
  bool visible_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool closed_ = false;
  Point position_{};
  Size size_{};
  std::vector<std::string> operations_;
  int off_ui_thread_ = 0;
  std::function<bool()> closing_;
  std::function<void(std::vector<std::string>)> dropped_;
};

class ScriptedShellHost final : public ShellHost, private Dialogs, private Clipboard {
 public:
  ScriptedShellHost();
  ~ScriptedShellHost() override;
  ScriptedShellHost(const ScriptedShellHost&) = delete;
  ScriptedShellHost& operator=(const ScriptedShellHost&) = delete;

  // ---- ShellHost ----
  Status RunOnUiSync(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  std::shared_ptr<WindowRef> CreateWindow(const WindowOptions& options) override;
  Result<std::vector<Rect>> Displays() override;
  Dialogs& GetDialogs() override { return *this; }
  Clipboard& GetClipboard() override { return *this; }
  Status OpenExternalURL(const std::string& url) override;
  void Quit() override;

  // ---- the script ----
  // The next dialog's answer (a path, or an error such as
  // kDialogCancelledText). A dialog without a scripted answer fails with
  // "no scripted dialog answer".
  void PushDialogAnswer(Result<std::string> answer);
  void SetDisplays(Result<std::vector<Rect>> displays);
  // A window made as CreateWindow would make it (on the UI thread).
  std::shared_ptr<ScriptedWindow> MakeWindow(WindowOptions options = {});

  // ---- what happened ----
  std::vector<OpenDialogOptions> OpenDialogs() const;
  std::vector<SaveDialogOptions> SaveDialogs() const;
  std::vector<std::string> OpenedURLs() const;
  bool Quitting() const;
  std::thread::id UiThreadId() const { return ui_thread_.get_id(); }

 private:
  // Dialogs
  Result<std::string> Open(const OpenDialogOptions& options) override;
  Result<std::string> Save(const SaveDialogOptions& options) override;
  // Clipboard
  Result<std::string> GetText() override;
  Status SetText(const std::string& text) override;

  Result<std::string> nextAnswer();
  void uiLoop();

  mutable std::mutex mu_;  // leaf; never held while a posted function runs
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool quitting_ = false;                    // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::deque<Result<std::string>> answers_;  // guarded by mu_
  Result<std::vector<Rect>> displays_;       // guarded by mu_
  std::vector<OpenDialogOptions> open_dialogs_;  // guarded by mu_
  std::vector<SaveDialogOptions> save_dialogs_;  // guarded by mu_
  std::vector<std::string> opened_urls_;     // guarded by mu_
  std::string clipboard_;                    // guarded by mu_
  std::thread ui_thread_;                    // started last, joined by the destructor
};

}  // namespace qorv::ui
