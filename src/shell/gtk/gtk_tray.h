#pragma once
// The tray icon (libayatana-appindicator3, shown by the session's
// StatusNotifier host). An indicator delivers no left click: the menu
// opens on any click, and a middle click runs the menu's first item.
//
// Threads: UI thread only.

#include <functional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace qorv::shell::gtk {

struct TrayItem {
  std::string label;  // "显示主界面"; empty: a separator
  std::function<void()> activate;
};

struct TrayOptions {
  std::string id = "qorv";
  // An installed icon name or an absolute icon file.
  std::string icon;
  std::string tooltip;
  std::vector<TrayItem> items;
};

class GtkTray {
 public:
  explicit GtkTray(const TrayOptions& options);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

 private:
  std::vector<TrayItem> items_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

// Whether org.kde.StatusNotifierWatcher has an owner on the session bus
// (no bus: false). Without one no tray shows the icon.
bool StatusNotifierHostPresent();

}  // namespace qorv::shell::gtk
