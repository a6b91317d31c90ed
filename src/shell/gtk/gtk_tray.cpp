#include "shell/gtk/gtk_tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>

#include "shell/gtk/gcallback.h"

namespace qorv::shell::gtk {

GtkTray::GtkTray(const TrayOptions& options) : items_(options.items) {
  indicator_ = app_indicator_new(options.id.c_str(), options.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, options.tooltip.c_str());
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  GtkWidget* first = nullptr;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].label.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(items_[i].label.c_str());
    g_object_set_data(G_OBJECT(item), "qorv-tray-index", GSIZE_TO_POINTER(i));
    g_signal_connect(item, "activate", Callback(+[](GtkMenuItem* it, gpointer data) {
                       auto* tray = static_cast<GtkTray*>(data);
                       const size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(it), "qorv-tray-index"));
                       if (index < tray->items_.size() && tray->items_[index].activate) tray->items_[index].activate();
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    if (!first) first = item;
  }
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // An indicator has no left click: the middle click does what a click on
  // the icon does elsewhere (the first item, showing the window).
  if (first) app_indicator_set_secondary_activate_target(indicator_, first);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

GtkTray::~GtkTray() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

bool StatusNotifierHostPresent() {
  // Without an address GIO would try to start a bus of its own.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  // A connection of its own (not GIO's shared one, which keeps the first
  // answer for the process's life), asked and closed at once.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  bool present = false;
  if (reply) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    present = has;
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return present;
}

}  // namespace qorv::shell::gtk
