/*
 * Drives TaskNotifier through its public calls: notifications go in with NotifyTask and
 * NotifyTasks, and the handlers' record of what came out is compared after Close. Sink supplies
 * both handlers and a gate, so a test can park the thread that runs a handler and watch what
 * happens to the senders behind it. Close has to come before the final comparison, because it
 * returns only after the queued notifications were delivered.
 */
#include "torrent/core/bt_notifications.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;

Task named(std::string id) {
  Task t;
  t.ID = std::move(id);
  return t;
}

// Handlers that record what arrives and can be held at a gate.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // task ids, "list:<n>" for lists
  bool held = false;
  bool in_handler = false;

  void hold() {
    std::lock_guard l(mu);
    held = true;
  }
  void release() {
    std::lock_guard l(mu);
    held = false;
    cv.notify_all();
  }
  // Records after the gate opens, so a held arrival shows in in_handler but not yet in seen. The
  // wait gives up mu, which lets release() and the wait helpers take it meanwhile.
  void arrive(std::string what) {
    std::unique_lock l(mu);
    in_handler = true;
    cv.notify_all();
    cv.wait(l, [&] { return !held; });
    in_handler = false;
    seen.push_back(std::move(what));
    cv.notify_all();
  }
  bool waitSeen(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return seen.size() >= n; });
  }
  bool waitInHandler() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return in_handler; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return seen;
  }
  // The handlers capture this, so a Sink is declared before its notifier and destroyed after it.
  TaskUpdateHandler onTask() {
    return [this](const Task& t) { arrive(t.ID); };
  }
  TasksUpdateHandler onTasks() {
    return [this](const std::vector<Task>& ts) { arrive("list:" + std::to_string(ts.size())); };
  }
};

TEST(TaskNotifierTest, DeliversCopiesInOrder) {
  Sink sink;
  TaskNotifier n(sink.onTask(), sink.onTasks());
  ASSERT_TRUE(n.Open());
  Task t = named("bt_1");
  n.NotifyTask(t);
  t.ID = "changed after sending";
  n.NotifyTasks({named("bt_2"), named("bt_3")});
  // An empty list is still a notification and arrives as "list:0".
  n.NotifyTasks({});
  n.NotifyTask(named("bt_4"));
  n.Close();
  EXPECT_EQ(sink.snapshot(), (std::vector<std::string>{"bt_1", "list:2", "list:0", "bt_4"}));
}

TEST(TaskNotifierTest, FullQueueBlocksTheNextSender) {
  Sink sink;
  TaskNotifier n(sink.onTask(), nullptr, /*capacity=*/kNotificationSlots);
  sink.hold();
  n.NotifyTask(named("first"));  // taken by the dispatcher, held in the handler
  ASSERT_TRUE(sink.waitInHandler());
  // With the dispatcher parked on "first", these take every slot without blocking.
  for (size_t i = 0; i < kNotificationSlots; ++i) n.NotifyTask(named("q" + std::to_string(i)));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    n.NotifyTask(named("overflow"));
    sent = true;
  });
  // Time for the sender to reach the full queue. A slow thread start cannot fail the check, since
  // sent is false then too.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "the sender past the last slot must wait";
  sink.release();
  sender.join();
  EXPECT_TRUE(sent.load());
  n.Close();
  auto seen = sink.snapshot();
  // One held in the handler, kNotificationSlots queued and one that had to wait.
  ASSERT_EQ(seen.size(), kNotificationSlots + 2);
  EXPECT_EQ(seen.front(), "first");
  EXPECT_EQ(seen[1], "q0");
  EXPECT_EQ(seen.back(), "overflow");
}

TEST(TaskNotifierTest, CloseDrainsThenDropsLaterNotifications) {
  Sink sink;
  TaskNotifier n(sink.onTask(), nullptr);
  sink.hold();
  for (int i = 0; i < 5; ++i) n.NotifyTask(named("bt_" + std::to_string(i)));
  ASSERT_TRUE(sink.waitInHandler());
  // Close waits for the drain, which cannot finish while the gate is shut, so it runs on its own
  // thread.
  std::thread closer([&] { n.Close(); });
  sink.release();
  closer.join();
  EXPECT_EQ(sink.snapshot().size(), 5u);
  EXPECT_FALSE(n.Open());
  n.NotifyTask(named("late"));  // returns at once, delivered to nobody
  n.Close();
  EXPECT_EQ(sink.snapshot().size(), 5u);
}

TEST(TaskNotifierTest, WithoutHandlersNothingIsQueued) {
  TaskNotifier n(nullptr, nullptr);
  EXPECT_FALSE(n.Open());
  // Twice the default capacity: if these were queued with nobody to drain them, the loop would
  // hang.
  for (size_t i = 0; i < 2 * kNotificationSlots; ++i) n.NotifyTask(named("x"));  // never blocks
  n.Close();
}

TEST(TaskNotifierTest, AThrowingHandlerLosesOnlyItsOwnNotification) {
  std::vector<std::string> seen;
  std::mutex mu;
  TaskNotifier n(
      [&](const Task& t) {
        if (t.ID == "bad") throw std::runtime_error("handler crashed");
        std::lock_guard l(mu);
        seen.push_back(t.ID);
      },
      nullptr);
  n.NotifyTask(named("a"));
  n.NotifyTask(named("bad"));
  n.NotifyTask(named("b"));
  n.NotifyTasks({named("c")});  // no list handler: dropped
  n.Close();
  // Close has ended the deliveries, so seen is read without mu.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qorv::torrent
