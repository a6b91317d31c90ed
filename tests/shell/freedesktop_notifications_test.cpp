#include "shell/freedesktop_notifications.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qorv::shell {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(FreedesktopNotificationsTest, WithoutABusSendingFailsAndNothingElseBreaks) {
  qorv::testing::TempDir dir;
  FreedesktopNotificationService::Options o;
  o.bus_address = "unix:path=" + dir.File("no-bus");
  FreedesktopNotificationService service(o);
  EXPECT_EQ(service.CheckNotificationAuthorization(), true);
  EXPECT_EQ(service.RequestNotificationAuthorization(), true);
  EXPECT_FALSE(service.Start());
  auto st = service.SendNotification({"id-1", "下载完成", "a.zip 已下载完成"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("session bus unavailable"), std::string::npos) << st.error().Message();
  service.OnNotificationResponse(nullptr);
}

// A private bus with a stand-in notification daemon on it, plus a second
// connection that does not own the daemon's name.
class FakeNotificationDaemon {
 public:
  static constexpr uint32_t kShownID = 42;

  explicit FakeNotificationDaemon(const std::string& address) {
    ok_ = connect(address, &bus_) && connect(address, &impostor_) &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", kVTable, this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) >= 0;
    if (ok_) loop_ = std::thread([this] { run(); });
  }
  ~FakeNotificationDaemon() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    sd_bus_flush_close_unref(bus_);
    sd_bus_flush_close_unref(impostor_);
  }
  bool ok() const { return ok_; }

  struct Shown {
    std::string app_name, icon, summary, body;
    std::vector<std::string> actions;
  };
  std::vector<Shown> Notifications() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // Emits ActionInvoked from the daemon or from the impostor and waits
  // until the bus has routed it (a round trip after it on that connection).
  void Invoke(uint32_t id, const char* action, bool from_impostor = false) {
    std::lock_guard lock(mu_);
    sd_bus* b = from_impostor ? impostor_ : bus_;
    ASSERT_GE(sd_bus_emit_signal(b, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 "ActionInvoked", "us", id, action),
              0);
    ASSERT_GE(sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", nullptr, nullptr, ""),
              0);
  }

 private:
  static bool connect(const std::string& address, sd_bus** out) {
    return sd_bus_new(out) >= 0 && sd_bus_set_address(*out, address.c_str()) >= 0 &&
           sd_bus_set_bus_client(*out, 1) >= 0 && sd_bus_start(*out) >= 0;
  }

  static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationDaemon*>(userdata);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    char** actions = nullptr;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0 ||
        sd_bus_message_read_strv(m, &actions) < 0) {
      return -EINVAL;
    }
    Shown s{app, icon, summary, body, {}};
    for (char** a = actions; a != nullptr && *a != nullptr; ++a) {
      s.actions.emplace_back(*a);
      free(*a);
    }
    free(actions);
    self->shown_.push_back(std::move(s));  // mu_ is held by run()
    return sd_bus_reply_method_return(m, "u", kShownID);
  }

  void run() {
    while (!stop_) {
      int fd = -1;
      {
        std::lock_guard lock(mu_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        while (sd_bus_process(impostor_, nullptr) > 0) {
        }
        fd = sd_bus_get_fd(bus_);
      }
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 20);
    }
  }

  static const sd_bus_vtable kVTable[];

  std::mutex mu_;  // every sd-bus call and shown_
  sd_bus* bus_ = nullptr;
  sd_bus* impostor_ = nullptr;
  std::vector<Shown> shown_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::thread loop_;
};

const sd_bus_vtable FakeNotificationDaemon::kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", FakeNotificationDaemon::onNotify,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

TEST(FreedesktopNotificationsTest, NotifiesAndReportsOnlyTheDaemonsClicksOnItsNotifications) {
  if (!qorv::testing::HaveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  qorv::testing::TempDir dir;
  const std::string socket = dir.File("bus");
  const std::string address = "unix:path=" + socket;
  qorv::testing::Subprocess bus(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, dir.File("dbus.log"));
  // The socket file appears a moment before the daemon accepts on it.
  std::unique_ptr<FakeNotificationDaemon> fake;
  ASSERT_TRUE(waitUntil([&] {
    if (!std::filesystem::exists(socket)) return false;
    fake = std::make_unique<FakeNotificationDaemon>(address);
    return fake->ok();
  }));
  FakeNotificationDaemon& daemon = *fake;

  FreedesktopNotificationService::Options o;
  o.bus_address = address;
  o.icon_path = "/usr/share/icons/qorv.png";
  FreedesktopNotificationService service(o);
  std::mutex mu;
  std::vector<manager::NotificationResponse> responses;
  service.OnNotificationResponse([&](const manager::NotificationResponse& r) {
    std::lock_guard lock(mu);
    responses.push_back(r);
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return responses.size();
  };

  ASSERT_TRUE(service.SendNotification({"download-complete-1", "下载完成", "a.zip 已下载完成"}));
  auto shown = daemon.Notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_name, "Qorv");
  EXPECT_EQ(shown[0].icon, o.icon_path);
  EXPECT_EQ(shown[0].summary, "下载完成");
  EXPECT_EQ(shown[0].body, "a.zip 已下载完成");
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "打开"}));

  // Another client on the bus, and notifications of someone else, are
  // ignored; the daemon's click on ours arrives after them.
  daemon.Invoke(FakeNotificationDaemon::kShownID, "default", /*from_impostor=*/true);
  daemon.Invoke(FakeNotificationDaemon::kShownID + 1, "default");
  daemon.Invoke(FakeNotificationDaemon::kShownID, "default");
  // Signals are handled in the order the bus routed them: the ignored ones
  // were seen before the click.
  ASSERT_TRUE(waitUntil([&] { return count() >= 1; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].ID, "download-complete-1");
  EXPECT_EQ(responses[0].ActionIdentifier, "default");
  EXPECT_EQ(responses[0].Title, "下载完成");
  EXPECT_FALSE(responses[0].Err);
}

}  // namespace
}  // namespace qorv::shell
