// GtkShellHost on a virtual X display (run under xvfb-run, 1280x800): the
// UI thread's waits and quitting, dialogs released by quitting, display
// bounds and the window's closing rules.

#include "shell/gtk/gtk_shell_host.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "shell/gtk/app_icon.h"
#include "shell/gtk/gtk_window.h"
#include "support/temp_dir.h"

namespace qorv::shell::gtk {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<GtkShellHost> makeHost() {
  GtkShellHost::Options o;
  o.page.find = [](std::string_view path) -> std::optional<PageAsset> {
    if (path == "/") return PageAsset{"text/html", "<!doctype html><title>t</title>"};
    return std::nullopt;
  };
  o.page.content_security_policy = "default-src 'self'";
  auto host = GtkShellHost::Create(std::move(o));
  if (!host) return nullptr;
  return std::move(*host);
}

class GtkShellHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = makeHost();
    ASSERT_TRUE(host_) << "no display";
  }
  // Runs the loop on this (the UI) thread while `scenario` runs on another;
  // the scenario ends by quitting.
  void RunWith(std::function<void()> scenario) {
    std::thread t(std::move(scenario));
    host_->Run();
    t.join();
  }
  std::unique_ptr<GtkShellHost> host_;
};

// A wait queued behind a busy UI thread is released by Quit at once and its
// function never runs; from then on every wait fails without queueing, and
// posted work is dropped.
TEST_F(GtkShellHostTest, QuittingReleasesWaitsAndRefusesNewOnes) {
  std::promise<void> release_ui;
  std::shared_future<void> released = release_ui.get_future().share();
  std::atomic<bool> late_ran{false}, posted_ran{false};
  Status queued_result;
  RunWith([&] {
    std::promise<void> ui_busy;
    host_->Post([&] {
      ui_busy.set_value();
      released.wait();  // holds the UI thread until the scenario lets go
    });
    ui_busy.get_future().wait();
    std::promise<void> queued_started;
    std::thread waiter([&] {
      queued_started.set_value();
      queued_result = host_->RunOnUiSync([&] { late_ran = true; });
    });
    queued_started.get_future().wait();
    // The waiter may not have queued yet; either way Quit must free it.
    host_->Quit();
    waiter.join();
    EXPECT_FALSE(host_->RunOnUiSync([&] { late_ran = true; }));
    host_->Post([&] { posted_ran = true; });
    release_ui.set_value();
  });
  EXPECT_FALSE(queued_result);
  EXPECT_EQ(queued_result.error().Message(), "quitting");
  EXPECT_FALSE(late_ran);
  EXPECT_FALSE(posted_ran);
}

TEST_F(GtkShellHostTest, WaitsRunOnTheUiThreadUntilQuit) {
  std::thread::id ran_on;
  RunWith([&] {
    EXPECT_TRUE(host_->RunOnUiSync([&] { ran_on = std::this_thread::get_id(); }));
    host_->Quit();
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A quit asked before the loop runs (a signal during start-up) is not lost:
// the run ends as soon as it starts, after the quit hook ran once.
TEST_F(GtkShellHostTest, QuitBeforeRunEndsTheRunAtOnce) {
  int hooks = 0;
  host_->SetQuitHook([&] { ++hooks; });
  host_->Quit();
  host_->Quit();
  EXPECT_EQ(host_->Run(), 0);
  EXPECT_EQ(hooks, 1);
}

// A dialog open when quitting begins fails its caller instead of hanging
// the exit.
TEST_F(GtkShellHostTest, AnOpenDialogIsReleasedByQuit) {
  Result<std::string> answer = std::string("not answered");
  RunWith([&] {
    std::thread caller([&] {
      answer = host_->GetDialogs().Open(ui::OpenDialogOptions{"选择文件夹", false, true, {}});
    });
    // Quit once the dialog is up (its caller is blocked meanwhile).
    std::atomic<bool> shown{false};
    while (!shown) {
      (void)host_->RunOnUiSync([&] {
        for (GList* l = gtk_window_list_toplevels(), *it = l; it; it = it->next) {
          if (GTK_IS_FILE_CHOOSER(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) shown = true;
          if (!it->next) g_list_free(l);
        }
      });
      if (!shown) std::this_thread::sleep_for(20ms);
    }
    host_->Quit();
    caller.join();
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "quitting");
}

TEST_F(GtkShellHostTest, DisplaysGiveTheScreenBounds) {
  Result<std::vector<ui::Rect>> displays = std::vector<ui::Rect>{};
  RunWith([&] {
    displays = host_->Displays();
    host_->Quit();
  });
  ASSERT_TRUE(displays) << displays.error().Message();
  ASSERT_FALSE(displays->empty());
  EXPECT_EQ(displays->front(), (ui::Rect{0, 0, 1280, 800}));
}

// The closing hook decides; without a tray host, hiding minimises instead,
// or the window could never be brought back.
TEST_F(GtkShellHostTest, ClosingHookAndHidingWithoutATray) {
  auto ref = host_->CreateWindow(ui::WindowOptions{"t", {640, 400}, {}, false});
  auto* window = static_cast<GtkPageWindow*>(ref.get());
  bool allow = false;
  int asked = 0;
  ref->OnClosing([&] {
    ++asked;
    return allow;
  });
  ref->Close();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(window->Alive());
  ASSERT_FALSE(host_->TrayReachable());
  ref->Hide();
  EXPECT_TRUE(ref->IsVisible());
  EXPECT_TRUE(ref->IsMinimized());
  allow = true;
  ref->Close();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(window->Alive());
  EXPECT_FALSE(ref->IsVisible());
}

// WebKit asks for the dragged data while the pointer moves too; only the
// drop delivers, and only local files, as paths.
TEST_F(GtkShellHostTest, OnlyTheDropDeliversLocalPaths) {
  auto ref = host_->CreateWindow(ui::WindowOptions{"t", {320, 200}, {}, false});
  auto* window = static_cast<GtkPageWindow*>(ref.get());
  std::vector<std::vector<std::string>> drops;
  ref->OnFilesDropped([&](std::vector<std::string> paths) { drops.push_back(std::move(paths)); });
  const std::vector<std::string> uris{"file:///tmp/a%20b.torrent", "https://example.invalid/x.torrent",
                                      "file:///srv/%E4%B8%8B%E8%BD%BD.torrent"};
  window->onDragData(uris);  // hovering
  EXPECT_TRUE(drops.empty());
  window->onDragDrop();
  window->onDragData(uris);
  window->onDragData(uris);  // a later hover is no drop
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], (std::vector<std::string>{"/tmp/a b.torrent", "/srv/下载.torrent"}));
  ref->Close();
}

// The notification icon is the installed icon, written where only this
// user can reach it.
TEST(AppIconTest, NotificationIconGoesToTheRuntimeFolder) {
  qorv::testing::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  auto path = WriteNotificationIcon();
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.File("qorv-notification-icon.svg"));
  EXPECT_EQ(dir.Read("qorv-notification-icon.svg"), std::string(AppIconSvg()));
  EXPECT_TRUE(AppIconSvg().starts_with("<svg"));
}

}  // namespace
}  // namespace qorv::shell::gtk
