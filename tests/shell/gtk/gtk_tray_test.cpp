// Whether a tray host is there decides whether hiding the window is safe:
// against a private session bus where a StatusNotifierWatcher comes and
// goes.

#include "shell/gtk/gtk_tray.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "shell/gtk/gtk_shell_host.h"
#include "shell/gtk/gtk_window.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::shell::gtk {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Owns a bus name until destroyed.
class NameOwner {
 public:
  NameOwner(const std::string& address, const char* name) {
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!conn_) return;
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned_ = code == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      g_variant_unref(r);
    }
  }
  ~NameOwner() {
    if (!conn_) return;
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  bool owned() const { return owned_; }

 private:
  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;
};

TEST(GtkTrayTest, HidingNeedsATrayHostOnTheBus) {
  if (!qorv::testing::HaveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  qorv::testing::TempDir dir;
  const std::string socket = dir.File("bus");
  const std::string address = "unix:path=" + socket;
  qorv::testing::Subprocess bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
                                dir.File("dbus.log"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  GtkShellHost::Options o;
  o.page.find = [](std::string_view) -> std::optional<PageAsset> { return std::nullopt; };
  auto created = GtkShellHost::Create(std::move(o));
  ASSERT_TRUE(created);
  GtkShellHost& host = **created;
  auto window = host.CreateWindow(ui::WindowOptions{"t", {320, 200}, {}, false});
  ASSERT_TRUE(eventually([&] { return StatusNotifierHostPresent() == false; }));
  ASSERT_TRUE(host.ShowTray(TrayOptions{"qorv-test", "qorv", "Qorv", {{"显示主界面", [] {}}}}));
  // The icon exists, but nothing shows it: hiding would strand the window.
  EXPECT_FALSE(host.TrayReachable());
  window->Hide();
  EXPECT_TRUE(window->IsVisible());
  EXPECT_TRUE(window->IsMinimized());

  {
    NameOwner watcher(address, "org.kde.StatusNotifierWatcher");
    ASSERT_TRUE(watcher.owned());
    EXPECT_TRUE(StatusNotifierHostPresent());
    EXPECT_TRUE(host.TrayReachable());
    window->Present();
    window->Hide();
    EXPECT_FALSE(window->IsVisible());
  }
  // The watcher left: back to minimising.
  EXPECT_TRUE(eventually([] { return !StatusNotifierHostPresent(); }));
  window->Present();
  window->Hide();
  EXPECT_TRUE(window->IsVisible());
  window->Close();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(GtkTrayTest, NoBusMeansNoTrayHost) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(StatusNotifierHostPresent());
}

}  // namespace
}  // namespace qorv::shell::gtk
