#pragma once
// ShellHost: what the backend needs of the desktop shell, whatever draws
// the window. Implemented by the GTK host (product) and by hosts without a
// display (scripted_shell_host.h for unit tests; the test carrier's host).
//
// Threads: RunOnUiSync and Post from any thread. Window methods run only
// on the UI thread (callers marshal with RunOnUiSync). Dialogs, displays,
// the clipboard and OpenExternalURL may be called from any thread: they
// block the caller (a dialog until the user closes it) while the host does
// its work on the UI thread, and never block other callers.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace qorv::ui {

// The text a dialog fails with when the user closes it without choosing.
inline constexpr std::string_view kDialogCancelledText = "cancelled by user";

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
// A display's bounds in the desktop's coordinates.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct WindowOptions {
  std::string title;
  Size size;
  Size min_size;
  bool hidden = false;
};

// One top-level window. UI thread only.
class WindowRef {
 public:
  virtual ~WindowRef() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Restores from minimised and brings to the front with focus.
  virtual void Present() = 0;
  virtual void Iconify() = 0;
  virtual void ToggleMaximize() = 0;
  virtual void Close() = 0;
  virtual bool IsVisible() const = 0;
  virtual bool IsMinimized() const = 0;
  virtual Point Position() const = 0;
  virtual Size GetSize() const = 0;
  virtual void SetSize(Size size) = 0;
  // Centres the window on the display it is on.
  virtual void Center() = 0;
  // Starts moving the window with the pointer, from the last button press.
  virtual void StartMoveDrag() = 0;
  // Runs before the window closes; returning false keeps it open.
  virtual void OnClosing(std::function<bool()> hook) = 0;
  // Local paths dropped onto the window.
  virtual void OnFilesDropped(std::function<void(std::vector<std::string> paths)> handler) = 0;
  // The desktop's activation token of the launch that asked for the
  // window, for the next Present: a Wayland compositor raises a window
  // only with one. A host that needs none ignores it.
  virtual void SetActivationToken(const std::string& token) { (void)token; }
};

struct FileFilter {
  std::string display_name;  // "Torrent 文件 (*.torrent)"
  std::string pattern;       // "*.torrent"
  bool operator==(const FileFilter&) const = default;
};

struct OpenDialogOptions {
  std::string title;
  bool can_choose_files = false;
  bool can_choose_directories = false;
  std::vector<FileFilter> filters;
  bool operator==(const OpenDialogOptions&) const = default;
};

struct SaveDialogOptions {
  std::string message;
  std::string button_text;
  std::string suggested_name;
  std::string starting_folder;  // empty: the host's choice
  std::vector<FileFilter> filters;
  bool can_create_directories = false;
  bool allow_other_file_types = false;
  bool operator==(const SaveDialogOptions&) const = default;
};

// Native dialogs. Each blocks its caller until the user closes it; a
// cancel fails with kDialogCancelledText.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<std::string> Open(const OpenDialogOptions& options) = 0;
  virtual Result<std::string> Save(const SaveDialogOptions& options) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::string> GetText() = 0;
  virtual Status SetText(const std::string& text) = 0;
};

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Runs `fn` on the UI thread and waits for it; fails at once, without
  // running it, once the host is quitting.
  virtual Status RunOnUiSync(std::function<void()> fn) = 0;
  // Runs `fn` on the UI thread later; dropped once quitting.
  virtual void Post(std::function<void()> fn) = 0;
  // UI thread only.
  virtual std::shared_ptr<WindowRef> CreateWindow(const WindowOptions& options) = 0;
  // The active displays in the desktop's order; a failed query is an error.
  virtual Result<std::vector<Rect>> Displays() = 0;
  virtual Dialogs& GetDialogs() = 0;
  virtual Clipboard& GetClipboard() = 0;
  // Opens an address in the user's browser. Callers pass addresses that
  // CheckBrowserURL accepted; implementations start the browser with the
  // address as one argument, never through a shell.
  virtual Status OpenExternalURL(const std::string& url) = 0;
  // Starts the quit path (the quit hook runs on the UI thread).
  virtual void Quit() = 0;
};

// The main window as the binding threads see it: set on the UI thread when
// the window is created, cleared when it is closed to free memory, read
// from any thread.
class WindowSlot {
 public:
  std::shared_ptr<WindowRef> Get() const {
    std::lock_guard lock(mu_);
    return window_;
  }
  void Set(std::shared_ptr<WindowRef> window) {
    std::lock_guard lock(mu_);
    window_ = std::move(window);
  }

 private:
  mutable std::mutex mu_;  // leaf
  std::shared_ptr<WindowRef> window_;
};

}  // namespace qorv::ui
