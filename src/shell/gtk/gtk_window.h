#pragma once
// GtkPageWindow: the undecorated top-level window of the page. The page
// draws its own title bar and four resize edges: a press on the window's
// outer 4 pixels starts a resize here, and Window.StartDrag moves the
// window from the last press.
//
// The page: only qorv://app/ loads (in any frame); new windows are denied;
// http and https links go to the user's browser. Its messages to
// window.webkit.messageHandlers.qorv become BridgeCore messages of an
// authenticated session, connected while the widget lives and made the
// bridge's window; the bridge's messages reach window.__qorv.recv. Messages
// sent while a page loads are held until the new page first speaks (or the
// limit below is reached), so an event sent at start-up is not lost.
//
// Threads: UI thread only, except the bridge's send, which posts.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/bridge_core.h"
#include "ui/shell_host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qorv::shell::gtk {

class GtkShellHost;

// The page's outer band (pixels) that resizes the window.
inline constexpr int kResizeBand = 4;
// Messages held for a page that has not spoken yet.
inline constexpr size_t kHeldMessageLimit = 4096;

class GtkPageWindow final : public ui::WindowRef, public std::enable_shared_from_this<GtkPageWindow> {
 public:
  // Use GtkShellHost::CreateWindow.
  GtkPageWindow(GtkShellHost& host, const ui::WindowOptions& options);
  ~GtkPageWindow() override;
  void Start(const std::string& start_path);

  void Show() override;
  // Minimises instead when no tray host can bring the window back.
  void Hide() override;
  void Present() override;
  void Iconify() override;
  void ToggleMaximize() override;
  void Close() override;
  bool IsVisible() const override;
  bool IsMinimized() const override;
  ui::Point Position() const override;
  ui::Size GetSize() const override;
  void SetSize(ui::Size size) override;
  void Center() override;
  void StartMoveDrag() override;
  void OnClosing(std::function<bool()> hook) override;
  void OnFilesDropped(std::function<void(std::vector<std::string> paths)> handler) override;

  // Under Wayland the compositor raises a window only with the activation
  // token of the launch that asked (a second instance forwards its own).
  void SetActivationToken(const std::string& token) override;
  // Destroys the widgets (without the closing hook) and disconnects.
  void Destroy();
  bool Alive() const { return window_ != nullptr; }
  Status OpenInBrowser(const std::string& uri);
  GtkWidget* Widget() const { return window_; }
  WebKitWebView* View() const { return view_; }

  // ---- signal handlers (C callbacks forward here) ----
  bool onDelete();
  void onDestroyed();
  void onWindowState(unsigned new_state);
  bool onButtonPress(unsigned button, double x, double y, double x_root, double y_root, unsigned time);
  void onDragDrop();
  void onDragData(std::vector<std::string> uris);
  void onPageMessage(std::string text);
  void onLoadStarted();
  void deliver(std::string text);

 private:
  // Construction in its steps, in this order.
  void createWindow(const ui::WindowOptions& options);
  void createView();
  void connectViewSignals();
  void connectInputSignals();
  void connectWindowSignals();

  void connectBridge();
  void disconnectBridge();
  void send(const std::string& text);

  GtkShellHost& host_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<ui::BridgeSession> session_;
  std::function<bool()> closing_;
  std::function<void(std::vector<std::string>)> dropped_;
  bool iconified_ = false;
  bool maximized_ = false;
  bool dropping_ = false;
  bool page_spoke_ = false;
  std::deque<std::string> held_;
  struct Press {
    unsigned button = 0;
    int x_root = 0;
    int y_root = 0;
    unsigned time = 0;
  };
  Press last_press_;
  bool pressed_ = false;
};

}  // namespace qorv::shell::gtk
