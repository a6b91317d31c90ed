#include "shell/freedesktop_notifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include <fmt/format.h>

namespace qorv::shell {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action a click on the notification's body invokes.
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "打开";
// Shown notifications remembered for their clicks; the oldest go first
// when the daemon never reports them closed.
constexpr size_t kMaxTracked = 64;
// The reader looks at the connection at least this often.
constexpr int kMaxPollMillis = 1000;

Error busError(int r, std::string_view what, const sd_bus_error* err = nullptr) {
  const int code = r < 0 ? -r : r;
  std::string detail = err != nullptr && err->message != nullptr ? err->message : std::strerror(code);
  return Error::FromCode(std::error_code(code, std::generic_category()), fmt::format("{}: {}", what, detail));
}

uint64_t monotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

struct FreedesktopNotificationService::State {
  struct Shown {
    std::string sender;  // unique bus name of the daemon that showed it
    manager::NotificationRequest request;
  };

  explicit State(Options o) : options(std::move(o)) {}

  const Options options;
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::mutex mu;  // guards the fields below and every sd-bus call
  sd_bus* bus = nullptr;
  sd_bus_slot* action_slot = nullptr;
  sd_bus_slot* closed_slot = nullptr;
  std::map<uint32_t, Shown> shown;
  std::deque<uint32_t> shown_order;
  std::vector<manager::NotificationResponse> ready;  // found by the reader, not yet delivered
  std::thread reader;
  bool stopping = false;

  std::mutex handler_mu;  // held while the handler runs
  manager::NotificationResponseHandler handler;

  void wake() const {
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof(one));
  }

  void closeBusLocked() {
    action_slot = sd_bus_slot_unref(action_slot);
    closed_slot = sd_bus_slot_unref(closed_slot);
    if (bus != nullptr) bus = sd_bus_close_unref(bus);
    shown.clear();
    shown_order.clear();
  }

  Status connectLocked() {
    if (bus != nullptr) return Ok();
    if (wake_fd < 0) return Fail(Error::FromErrno(errno, "notification wake-up descriptor"));
    sd_bus* b = nullptr;
    int r = 0;
    if (options.bus_address.empty()) {
      r = sd_bus_open_user(&b);
    } else if ((r = sd_bus_new(&b)) >= 0 && (r = sd_bus_set_address(b, options.bus_address.c_str())) >= 0 &&
               (r = sd_bus_set_bus_client(b, 1)) >= 0) {
      r = sd_bus_start(b);
    }
    if (r < 0) {
      sd_bus_unref(b);
      return Fail(busError(r, "session bus unavailable"));
    }
    bus = b;
    const uint64_t timeout_us = static_cast<uint64_t>(options.call_timeout.count()) * 1000;
    (void)sd_bus_set_method_call_timeout(bus, timeout_us);
    // No sender in the match rules: each signal's sender is checked against
    // the daemon that showed the notification instead.
    r = sd_bus_match_signal(bus, &action_slot, nullptr, kObjectPath, kInterface, "ActionInvoked",
                            &State::onActionInvoked, this);
    if (r >= 0) {
      r = sd_bus_match_signal(bus, &closed_slot, nullptr, kObjectPath, kInterface, "NotificationClosed",
                              &State::onNotificationClosed, this);
    }
    if (r < 0) {
      closeBusLocked();
      return Fail(busError(r, "notification signal subscription failed"));
    }
    if (!reader.joinable()) reader = std::thread([this] { run(); });
    return Ok();
  }

  void trackLocked(uint32_t id, std::string sender, const manager::NotificationRequest& request) {
    if (shown.emplace(id, Shown{std::move(sender), request}).second) shown_order.push_back(id);
    while (shown_order.size() > kMaxTracked) {
      shown.erase(shown_order.front());
      shown_order.pop_front();
    }
  }

  // The entry of notification `id`, when `m` comes from the daemon that
  // showed it.
  const Shown* ownNotificationLocked(sd_bus_message* m, uint32_t id) const {
    auto it = shown.find(id);
    const char* sender = sd_bus_message_get_sender(m);
    if (it == shown.end() || sender == nullptr || it->second.sender != sender) return nullptr;
    return &it->second;
  }

  // Signal callbacks run inside sd_bus_process, with mu held.
  static int onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    uint32_t id = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(m, "us", &id, &action) < 0) return 0;
    const Shown* n = self->ownNotificationLocked(m, id);
    if (n == nullptr) return 0;
    manager::NotificationResponse response;
    response.ID = n->request.ID;
    response.ActionIdentifier = action != nullptr ? action : "";
    response.Title = n->request.Title;
    response.Body = n->request.Body;
    self->ready.push_back(std::move(response));
    return 0;
  }

  static int onNotificationClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    uint32_t id = 0;
    uint32_t reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    if (self->ownNotificationLocked(m, id) == nullptr) return 0;
    self->shown.erase(id);
    std::erase(self->shown_order, id);
    return 0;
  }

  void deliver(std::vector<manager::NotificationResponse>& responses) {
    if (responses.empty()) return;
    std::lock_guard lock(handler_mu);
    for (const auto& r : responses) {
      if (handler) handler(r);
    }
    responses.clear();
  }

  // The reader: processes what arrived on the bus, delivers responses
  // outside mu, then waits for the bus or a wake-up.
  void run() {
    std::vector<manager::NotificationResponse> out;
    for (;;) {
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
      int timeout_ms = kMaxPollMillis;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        if (bus != nullptr) {
          int r = 0;
          while ((r = sd_bus_process(bus, nullptr)) > 0) {
          }
          if (r < 0) closeBusLocked();  // the next send reconnects
        }
        if (bus != nullptr) {
          fds[1].fd = sd_bus_get_fd(bus);
          const int events = sd_bus_get_events(bus);
          fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
          uint64_t until = 0;
          if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
            const uint64_t now = monotonicMicros();
            const uint64_t ms = until <= now ? 0 : (until - now + 999) / 1000;
            timeout_ms = static_cast<int>(std::min<uint64_t>(ms, kMaxPollMillis));
          }
        }
        out.swap(ready);
      }
      deliver(out);
      if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms) > 0 && (fds[0].revents & POLLIN) != 0) {
        uint64_t drained = 0;
        (void)!::read(wake_fd, &drained, sizeof(drained));
      }
    }
  }
};

FreedesktopNotificationService::FreedesktopNotificationService()
    : FreedesktopNotificationService(Options{}) {}

FreedesktopNotificationService::FreedesktopNotificationService(Options options)
    : state_(std::make_unique<State>(std::move(options))) {}

FreedesktopNotificationService::~FreedesktopNotificationService() {
  Stop();
  if (state_->wake_fd >= 0) ::close(state_->wake_fd);
}

Status FreedesktopNotificationService::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return Fail(Error::New("notification service is stopping"));
  return state_->connectLocked();
}

void FreedesktopNotificationService::Stop() {
  std::thread reader;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    reader = std::move(state_->reader);
  }
  state_->wake();
  if (reader.joinable()) reader.join();
  std::lock_guard lock(state_->mu);
  state_->closeBusLocked();
  state_->ready.clear();
  state_->stopping = false;
}

Status FreedesktopNotificationService::SendNotification(const manager::NotificationRequest& request) {
  State& s = *state_;
  Status result = Ok();
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return Fail(Error::New("notification service is stopping"));
    if (auto st = s.connectLocked(); !st) return st;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions,
    // hints, expire_timeout -1: the daemon's default).
    int r = sd_bus_call_method(s.bus, kBusName, kObjectPath, kInterface, "Notify", &err, &reply,
                               "susssasa{sv}i", s.options.app_name.c_str(), uint32_t{0},
                               s.options.icon_path.c_str(), request.Title.c_str(), request.Body.c_str(),
                               2, kDefaultAction, kDefaultActionLabel, 0, int32_t{-1});
    uint32_t id = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
    if (r < 0) {
      result = Fail(busError(r, "notification send failed", &err));
      if (sd_bus_is_open(s.bus) <= 0) s.closeBusLocked();
    } else if (const char* sender = sd_bus_message_get_sender(reply); sender != nullptr) {
      s.trackLocked(id, sender, request);
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
  }
  // The call may have queued signals the reader has not seen yet.
  s.wake();
  return result;
}

void FreedesktopNotificationService::OnNotificationResponse(manager::NotificationResponseHandler handler) {
  std::lock_guard lock(state_->handler_mu);
  state_->handler = std::move(handler);
}

}  // namespace qorv::shell
