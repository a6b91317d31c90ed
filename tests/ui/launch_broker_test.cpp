// The launch broker on a fake clock with a recording emitter: the
// duplicate window, the bound, one delivery at a time, delivery numbers,
// the way back to the queue, emitters that call back in; and the
// activation controller.

#include "ui/launch_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/activation_controller.h"

namespace qorv::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

ExternalBTLaunch magnet(int n) { return ExternalBTLaunch{.kind = "magnet", .value = "magnet:?n=" + std::to_string(n)}; }

// Records deliveries; answers with `take` (no window when false).
class Recorder {
 public:
  LaunchBroker::Emitter Emitter() {
    return [this](const ExternalBTLaunch& e) {
      std::lock_guard lock(mu_);
      got_.push_back(e);
      return take_;
    };
  }
  void SetTake(bool take) {
    std::lock_guard lock(mu_);
    take_ = take;
  }
  std::vector<ExternalBTLaunch> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> Values() const {
    std::vector<std::string> out;
    for (const auto& e : Got()) out.push_back(e.value + "#" + e.delivery_id);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ExternalBTLaunch> got_;
  bool take_ = true;
};

class LaunchBrokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  LaunchBroker broker_{clock_};
  Recorder rec_;
};

TEST_F(LaunchBrokerTest, DuplicateWindowIsNotRestartedByRefusals) {
  // {advance before the offer, accepted?}: the window runs from the first
  // acceptance; the refusal at 2 s does not move it.
  struct Step {
    milliseconds advance;
    bool accepted;
  } steps[] = {{milliseconds(0), true}, {milliseconds(2000), false}, {milliseconds(999), false},
               {milliseconds(1), true}, {milliseconds(2999), false}, {milliseconds(1), true}};
  for (const auto& s : steps) {
    clock_->Advance(s.advance);
    EXPECT_EQ(broker_.Enqueue(magnet(1)), s.accepted);
  }
  EXPECT_EQ(broker_.Pending(), 3u);
}

TEST_F(LaunchBrokerTest, DuplicateKeyCoversKindValueAndError) {
  EXPECT_TRUE(broker_.Enqueue(magnet(1)));
  EXPECT_TRUE(broker_.Enqueue(magnet(2)));
  // Only the last accepted one counts: the first is no longer the key.
  EXPECT_TRUE(broker_.Enqueue(magnet(1)));
  EXPECT_TRUE(broker_.Enqueue(ExternalBTLaunch{.error = "bad"}));
  EXPECT_FALSE(broker_.Enqueue(ExternalBTLaunch{.error = "bad"}));
  EXPECT_TRUE(broker_.Enqueue(ExternalBTLaunch{.kind = "torrent", .value = "magnet:?n=1"}));
  // A caller's delivery id is not part of the entry.
  EXPECT_FALSE(broker_.Enqueue(ExternalBTLaunch{.kind = "torrent", .value = "magnet:?n=1", .delivery_id = "9"}));
}

TEST_F(LaunchBrokerTest, SixteenHeldIncludingTheOneInFlight) {
  broker_.SetEmitter(rec_.Emitter());
  broker_.SetReady(true);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(broker_.Enqueue(magnet(i))) << i;
  ASSERT_EQ(rec_.Got().size(), 1u);
  EXPECT_EQ(broker_.Pending(), 15u);
  EXPECT_FALSE(broker_.Enqueue(magnet(100)));
  EXPECT_TRUE(broker_.Acknowledge("1"));
  // The next one is in flight now, 14 wait: room for one.
  EXPECT_TRUE(broker_.Enqueue(magnet(100)));
  EXPECT_FALSE(broker_.Enqueue(magnet(101)));
  // Without a window nothing is in flight, and the bound is the queue's.
  LaunchBroker idle(clock_);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(idle.Enqueue(magnet(i)));
  EXPECT_FALSE(idle.Enqueue(magnet(100)));
}

TEST_F(LaunchBrokerTest, ReadyTwiceGivesOneDelivery) {
  broker_.SetEmitter(rec_.Emitter());
  ASSERT_TRUE(broker_.Enqueue(magnet(1)));
  ASSERT_TRUE(broker_.Enqueue(magnet(2)));
  EXPECT_TRUE(rec_.Got().empty());  // not ready yet
  broker_.SetReady(true);
  broker_.SetReady(true);
  EXPECT_EQ(rec_.Values(), (std::vector<std::string>{"magnet:?n=1#1"}));
  EXPECT_TRUE(broker_.Acknowledge("1"));
  EXPECT_EQ(rec_.Values(), (std::vector<std::string>{"magnet:?n=1#1", "magnet:?n=2#2"}));
}

TEST_F(LaunchBrokerTest, StaleAckAfterRedeliveryIsRefused) {
  broker_.SetEmitter(rec_.Emitter());
  broker_.SetReady(true);
  ASSERT_TRUE(broker_.Enqueue(magnet(1)));
  // The page unmounts before confirming; the entry goes back and comes
  // again with a new number.
  broker_.SetReady(false);
  EXPECT_EQ(broker_.Pending(), 1u);
  broker_.SetReady(true);
  EXPECT_EQ(rec_.Values(), (std::vector<std::string>{"magnet:?n=1#1", "magnet:?n=1#2"}));
  for (const char* wrong : {"1", "", "3", " 2"}) EXPECT_FALSE(broker_.Acknowledge(wrong)) << wrong;
  ASSERT_TRUE(broker_.InFlight());
  EXPECT_TRUE(broker_.Acknowledge("2"));
  EXPECT_FALSE(broker_.Acknowledge("2"));
  EXPECT_FALSE(broker_.InFlight());
  EXPECT_EQ(broker_.Pending(), 0u);
}

TEST_F(LaunchBrokerTest, NoWindowPutsTheEntryBackAndWaitsForTheNextReady) {
  rec_.SetTake(false);
  broker_.SetEmitter(rec_.Emitter());
  broker_.SetReady(true);
  ASSERT_TRUE(broker_.Enqueue(magnet(1)));
  ASSERT_TRUE(broker_.Enqueue(magnet(2)));
  // One try; the broker is not ready any more, so the second enqueue did
  // not try again.
  EXPECT_EQ(rec_.Values(), (std::vector<std::string>{"magnet:?n=1#1"}));
  EXPECT_EQ(broker_.Pending(), 2u);
  EXPECT_FALSE(broker_.InFlight());
  rec_.SetTake(true);
  broker_.SetReady(true);
  // The same head again, under a new number, its old one cleared.
  EXPECT_EQ(rec_.Values(), (std::vector<std::string>{"magnet:?n=1#1", "magnet:?n=1#2"}));
}

TEST_F(LaunchBrokerTest, EmitterThatConfirmsAtOnceGetsTheNextEntry) {
  // An emitter may call back in (the page confirms before the emit
  // returns): the flushing guard defers the next delivery, it is not lost.
  std::vector<std::string> seen;
  broker_.SetEmitter([&](const ExternalBTLaunch& e) {
    seen.push_back(e.delivery_id);
    EXPECT_TRUE(broker_.Acknowledge(e.delivery_id));
    return true;
  });
  ASSERT_TRUE(broker_.Enqueue(magnet(1)));
  ASSERT_TRUE(broker_.Enqueue(magnet(2)));
  ASSERT_TRUE(broker_.Enqueue(magnet(3)));
  broker_.SetReady(true);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(broker_.Pending(), 0u);
}

TEST_F(LaunchBrokerTest, ConcurrentCallersNeverHaveTwoInFlight) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> delivered{0};
  broker_.SetEmitter([&](const ExternalBTLaunch&) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --inside;
    ++delivered;
    return true;
  });
  broker_.SetReady(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        broker_.Enqueue(magnet(t * 1000 + i));
        if (auto f = broker_.InFlight()) broker_.Acknowledge(f->delivery_id);
        broker_.SetReady(true);
      }
    });
  }
  for (auto& th : threads) th.join();
  while (auto f = broker_.InFlight()) broker_.Acknowledge(f->delivery_id);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(broker_.Pending(), 0u);
  EXPECT_GT(delivered.load(), 0);
}

TEST(ActivationControllerTest, RequestsBeforeTheHandlerRunItOnce) {
  ActivationController c;
  int runs = 0;
  c.Request();
  c.Request();
  c.SetHandler([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  c.Request();
  EXPECT_EQ(runs, 2);
  // A handler that requests again from inside does not deadlock.
  ActivationController re;
  int inner = 0;
  re.SetHandler([&] {
    if (++inner < 3) re.Request();
  });
  re.Request();
  EXPECT_EQ(inner, 3);
  // Installing none drops a pending request.
  ActivationController none;
  none.Request();
  none.SetHandler(nullptr);
  int later = 0;
  none.SetHandler([&] { ++later; });
  EXPECT_EQ(later, 0);
}

}  // namespace
}  // namespace qorv::ui
