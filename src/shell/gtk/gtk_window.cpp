#include "shell/gtk/gtk_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/json.h"
#include "base/logger.h"
#include "shell/gtk/gcallback.h"
#include "base/quote.h"
#include "shell/gtk/gtk_shell_host.h"

namespace qorv::shell::gtk {

namespace {

constexpr std::string_view kPageOrigin = "qorv://app/";

bool isWebAddress(std::string_view uri) {
  const std::string lower = ToLowerASCII(uri.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

GtkPageWindow* self(gpointer data) { return static_cast<GtkPageWindow*>(data); }

// Which edge a press at (x, y) in a w×h window starts resizing, if any.
std::optional<GdkWindowEdge> edgeAt(double x, double y, int w, int h) {
  const bool left = x < kResizeBand, right = x >= w - kResizeBand;
  const bool top = y < kResizeBand, bottom = y >= h - kResizeBand;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // our scheme's answers
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPageOrigin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A web link the user followed (or asked to open in a new window) goes
  // to the browser; anything the page starts by itself stays refused.
  // (WebKit marks a script's own location change as a gesture too, so
  // only a clicked link counts.)
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_is_user_gesture(action);
  if (isWebAddress(uri) && clicked) {
    auto* window = self(data);
    if (auto st = window->OpenInBrowser(uri); !st) Logf("[GUI] 打开外部链接失败: {}", st.error());
  } else {
    Logf("[GUI] 已阻止页面导航: {}", Quote(uri));
  }
  return TRUE;
}

}  // namespace

GtkPageWindow::GtkPageWindow(GtkShellHost& host, const ui::WindowOptions& options) : host_(host) {
  createWindow(options);
  createView();
  connectViewSignals();
  connectInputSignals();
  connectWindowSignals();
  gtk_widget_show(GTK_WIDGET(view_));
  if (!options.hidden) gtk_widget_show(window_);
}

void GtkPageWindow::createWindow(const ui::WindowOptions& options) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options.title.c_str());
  // The page draws the title bar, its buttons and the resize edges.
  gtk_window_set_decorated(w, FALSE);
  if (options.size.width > 0 && options.size.height > 0) {
    gtk_window_set_default_size(w, options.size.width, options.size.height);
  }
  if (options.min_size.width > 0 && options.min_size.height > 0) {
    GdkGeometry g{};
    g.min_width = options.min_size.width;
    g.min_height = options.min_size.height;
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
}

// The web view with the page's message channel ("qorv"), inside the window.
void GtkPageWindow::createView() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "qorv");
  g_signal_connect(content, "script-message-received::qorv",
                   Callback(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     self(data)->onPageMessage(text ? text : "");
                     g_free(text);
                   }),
                   this);
  const auto& opts = host_.GetOptions();
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", opts.developer_extras, "enable-write-console-messages-to-stdout",
      opts.console_to_stdout, "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host_.WebContext(), "user-content-manager",
                                       content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  // The page's own background, so no white flash before it draws.
  const GdkRGBA background{27 / 255.0, 38 / 255.0, 54 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

// What the page may do: navigate (decidePolicy), open windows, ask for
// permissions, show a context menu; and what happens when it loads or its
// process ends.
void GtkPageWindow::connectViewSignals() {
  const bool developer_extras = host_.GetOptions().developer_extras;
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(view_, "create", Callback(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view_, "permission-request",
                   Callback(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  if (!developer_extras) {
    g_signal_connect(view_, "context-menu",
                     Callback(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                    -> gboolean { return TRUE; }),
                     nullptr);
  }
  g_signal_connect(view_, "load-changed", Callback(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) self(data)->onLoadStarted();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   Callback(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
                     Logf("[GUI] 页面进程已退出（{}），重新加载", static_cast<int>(reason));
                     webkit_web_view_reload(view);
                   }),
                   nullptr);
}

void GtkPageWindow::connectInputSignals() {
  // Before WebKit's own handlers (connected handlers of these run-last
  // signals run first): resize presses on the edge band, the last press for
  // a move, and the drop's local paths. WebKit still gets the drop, so the
  // page sees it too.
  g_signal_connect(view_, "button-press-event", Callback(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     if (e->type != GDK_BUTTON_PRESS) return FALSE;
                     return self(data)->onButtonPress(e->button, e->x, e->y, e->x_root, e->y_root, e->time);
                   }),
                   this);
  g_signal_connect(view_, "drag-drop",
                   Callback(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) -> gboolean {
                     self(data)->onDragDrop();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "drag-data-received",
                   Callback(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* sel, guint, guint,
                                  gpointer data) {
                     std::vector<std::string> uris;
                     if (gchar** list = gtk_selection_data_get_uris(sel)) {
                       for (gchar** p = list; *p; ++p) uris.emplace_back(*p);
                       g_strfreev(list);
                     }
                     self(data)->onDragData(std::move(uris));
                   }),
                   this);
}

void GtkPageWindow::connectWindowSignals() {
  g_signal_connect(window_, "delete-event", Callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     return self(data)->onDelete() ? FALSE : TRUE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", Callback(+[](GtkWidget*, gpointer data) { self(data)->onDestroyed(); }), this);
  g_signal_connect(window_, "window-state-event",
                   Callback(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     self(data)->onWindowState(e->new_window_state);
                     return FALSE;
                   }),
                   this);
}

GtkPageWindow::~GtkPageWindow() {
  if (!window_) return;
  if (host_.OnUiThread()) {
    Destroy();
    return;
  }
  // The last owner let go on another thread: the widgets go on the UI
  // thread, and nothing refers to this object any more.
  disconnectBridge();
  GtkWidget* widget = window_;
  g_signal_handlers_disconnect_by_data(widget, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  window_ = nullptr;
  view_ = nullptr;
  g_idle_add([](gpointer w) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(w));
    return G_SOURCE_REMOVE;
  }, widget);
}

void GtkPageWindow::Start(const std::string& start_path) {
  connectBridge();
  const std::string uri = "qorv://app" + start_path;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkPageWindow::connectBridge() {
  ui::BridgeCore* bridge = host_.Bridge();
  if (!bridge || session_) return;
  std::weak_ptr<GtkPageWindow> weak;
  // Start runs after construction: shared_from_this is valid here.
  weak = weak_from_this();
  GtkShellHost* host = &host_;
  session_ = bridge->Connect(
      [host, weak](std::string text) {
        host->Post([weak, text = std::move(text)]() mutable {
          if (auto w = weak.lock()) w->deliver(std::move(text));
        });
      },
      ui::SessionTrust::kAuthenticatedPage);
  bridge->SetWindow(session_);
}

void GtkPageWindow::disconnectBridge() {
  if (!session_) return;
  if (ui::BridgeCore* bridge = host_.Bridge()) bridge->Disconnect(session_);
  session_.reset();
}

Status GtkPageWindow::OpenInBrowser(const std::string& uri) { return host_.OpenExternalURL(uri); }

void GtkPageWindow::onPageMessage(std::string text) {
  if (!page_spoke_) {
    page_spoke_ = true;
    while (!held_.empty()) {
      send(held_.front());
      held_.pop_front();
    }
  }
  // A bridge set after the window was made (the start-up builds it over
  // bindings that need the window's host) is joined when the page first
  // speaks.
  if (!session_) connectBridge();
  ui::BridgeCore* bridge = host_.Bridge();
  if (bridge && session_) bridge->Receive(session_, text);
}

void GtkPageWindow::onLoadStarted() { page_spoke_ = false; }

void GtkPageWindow::deliver(std::string text) {
  if (!view_) return;
  if (!page_spoke_) {
    if (held_.size() >= kHeldMessageLimit) held_.pop_front();
    held_.push_back(std::move(text));
    return;
  }
  send(text);
}

void GtkPageWindow::send(const std::string& text) {
  // The message as a JS string literal: JSON text is one (invalid UTF-8 is
  // replaced rather than thrown on).
  const std::string literal = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string script = "window.__qorv&&window.__qorv.recv(" + literal + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkPageWindow::Destroy() {
  disconnectBridge();
  if (!window_) return;
  GtkWidget* w = window_;
  closing_ = nullptr;
  gtk_widget_destroy(w);  // onDestroyed clears the pointers
}

void GtkPageWindow::onDestroyed() {
  disconnectBridge();
  window_ = nullptr;
  view_ = nullptr;
  held_.clear();
}

bool GtkPageWindow::onDelete() {
  if (closing_ && !closing_()) return false;
  return true;
}

void GtkPageWindow::onWindowState(unsigned state) {
  iconified_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

bool GtkPageWindow::onButtonPress(unsigned button, double x, double y, double x_root, double y_root, unsigned time) {
  last_press_ = Press{button, static_cast<int>(x_root), static_cast<int>(y_root), time};
  pressed_ = true;
  if (button != GDK_BUTTON_PRIMARY || maximized_ || !window_) return false;
  const auto edge =
      edgeAt(x, y, gtk_widget_get_allocated_width(GTK_WIDGET(view_)), gtk_widget_get_allocated_height(GTK_WIDGET(view_)));
  if (!edge) return false;
  gtk_window_begin_resize_drag(GTK_WINDOW(window_), *edge, static_cast<gint>(button), last_press_.x_root,
                               last_press_.y_root, time);
  return true;
}

void GtkPageWindow::onDragDrop() { dropping_ = true; }

void GtkPageWindow::onDragData(std::vector<std::string> uris) {
  // WebKit also asks for the data while the pointer moves; only the drop's
  // own delivery is a drop.
  if (!dropping_) return;
  dropping_ = false;
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  if (!paths.empty() && dropped_) dropped_(std::move(paths));
}

void GtkPageWindow::Show() {
  if (window_) gtk_widget_show(window_);
}

void GtkPageWindow::Hide() {
  if (!window_) return;
  if (!host_.TrayReachable()) {
    static std::once_flag logged;
    std::call_once(logged, [] { Logf("[GUI] 会话总线上没有托盘服务（StatusNotifierWatcher），窗口改为最小化而不是隐藏"); });
    Iconify();
    return;
  }
  gtk_widget_hide(window_);
}

void GtkPageWindow::Present() {
  if (!window_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  iconified_ = false;
  gtk_widget_show(window_);
  gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
}

void GtkPageWindow::SetActivationToken(const std::string& token) {
  if (window_ && !token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
}

void GtkPageWindow::Iconify() {
  if (!window_) return;
  gtk_window_iconify(GTK_WINDOW(window_));
  // Without a window manager no state event comes back.
  iconified_ = true;
}

void GtkPageWindow::ToggleMaximize() {
  if (!window_) return;
  if (maximized_) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

void GtkPageWindow::Close() {
  // What the window manager's close does (delete-event), but at once:
  // gtk_window_close would only queue it.
  if (window_ && onDelete()) Destroy();
}

bool GtkPageWindow::IsVisible() const { return window_ && gtk_widget_get_visible(window_); }
bool GtkPageWindow::IsMinimized() const { return window_ && iconified_; }

ui::Point GtkPageWindow::Position() const {
  if (!window_) return {};
  ui::Point p;
  gtk_window_get_position(GTK_WINDOW(window_), &p.x, &p.y);
  return p;
}

ui::Size GtkPageWindow::GetSize() const {
  if (!window_) return {};
  ui::Size s;
  gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
  return s;
}

void GtkPageWindow::SetSize(ui::Size size) {
  if (!window_ || size.width <= 0 || size.height <= 0) return;
  gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
  gtk_window_resize(GTK_WINDOW(window_), size.width, size.height);
}

void GtkPageWindow::Center() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const ui::Size s = GetSize();
  gtk_window_move(GTK_WINDOW(window_), area.x + std::max(0, (area.width - s.width) / 2),
                  area.y + std::max(0, (area.height - s.height) / 2));
}

void GtkPageWindow::StartMoveDrag() {
  if (!window_ || !pressed_) return;
  // The call comes over the bridge a moment after the press: when the
  // button is up again by then (a click, not a drag), a move started now
  // would stick the window to the pointer.
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    const unsigned held = last_press_.button >= 1 && last_press_.button <= 5 ? GDK_BUTTON1_MASK << (last_press_.button - 1) : 0;
    if ((mask & held) == 0) return;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button), last_press_.x_root,
                             last_press_.y_root, last_press_.time);
}

void GtkPageWindow::OnClosing(std::function<bool()> hook) { closing_ = std::move(hook); }

void GtkPageWindow::OnFilesDropped(std::function<void(std::vector<std::string>)> handler) {
  dropped_ = std::move(handler);
}

}  // namespace qorv::shell::gtk
