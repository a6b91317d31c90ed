/*
 * Checks how TaskRuntime runs work under a cancellable context and how it shuts down. Go starts
 * work, Stop runs one shutdown sequence, and Stop and Wait both report its outcome. The sequence
 * stops the transfer, cancels the context, drops the handle, waits for the work and closes the
 * storage. The fakes write these steps to a shared EventLog, from which the tests read order and
 * counts.
 */
#include "torrent/core/bt_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "torrent/support/bt_fakes.h"
#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::FakeStorageOwner;
using testing::FakeTorrent;

// Position of the first e, or -1 when absent, hence the signed type. -1 is less than any real
// position, so an absent event on the left of a less-than check would pass; stop_transfer is
// therefore compared with -1 first.
ptrdiff_t indexOf(const std::vector<std::string>& events, const std::string& e) {
  auto it = std::find(events.begin(), events.end(), e);
  return it == events.end() ? -1 : it - events.begin();
}

TEST(TaskRuntimeTest, StopsInFixedOrder) {
  auto log = std::make_shared<EventLog>();
  auto torrent = std::make_shared<FakeTorrent>(std::vector<int64_t>{10}, log);
  auto rt = TaskRuntime::New(nullptr, "bt_a", 3, torrent, std::make_unique<FakeStorageOwner>(log));
  EXPECT_EQ(rt->TaskID(), "bt_a");
  EXPECT_EQ(rt->Generation(), 3u);
  ASSERT_TRUE(rt->Go("work", [log](const ContextPtr& ctx) {
    // Blocks until Stop cancels the context. The work must return after that, because Stop waits
    // for it.
    ctx->Wait();
    log->Add("saw_cancel");
    // The handle is dropped before the runtime waits for its work.
    for (int i = 0; i < 5000 && !log->Contains("drop"); ++i) std::this_thread::sleep_for(1ms);
    // If the runtime waited for its work before dropping the handle, the loop above would run out
    // and this entry would come before "drop".
    log->Add("work_done");
  }));
  ASSERT_TRUE(rt->Stop(nullptr));
  EXPECT_TRUE(rt->Stopped());
  const auto ev = log->Events();
  ASSERT_NE(indexOf(ev, "stop_transfer"), -1);
  EXPECT_LT(indexOf(ev, "stop_transfer"), indexOf(ev, "saw_cancel"));
  EXPECT_LT(indexOf(ev, "drop"), indexOf(ev, "work_done"));
  EXPECT_LT(indexOf(ev, "work_done"), indexOf(ev, "close_storage"));
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "close_storage"), 1);
}

TEST(TaskRuntimeTest, ConcurrentStopsRunTheSequenceOnce) {
  auto log = std::make_shared<EventLog>();
  auto torrent = std::make_shared<FakeTorrent>(std::vector<int64_t>{10}, log);
  // A failing drop gives both callers an error to compare, so a second run of the sequence would
  // show as a different outcome.
  torrent->SetDropError(Error::New("drop failed"));
  auto rt = TaskRuntime::New(nullptr, "bt_a", 1, torrent, std::make_unique<FakeStorageOwner>(log));
  Status a, b;
  std::thread t1([&] { a = rt->Stop(nullptr); });
  std::thread t2([&] { b = rt->Stop(nullptr); });
  t1.join();
  t2.join();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), b.error());  // the very same outcome
  const auto ev = log->Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "drop"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "close_storage"), 1);
  // A call made after the sequence has ended gets the kept outcome as well.
  EXPECT_EQ(rt->Stop(nullptr).error(), a.error());
}

TEST(TaskRuntimeTest, TimeOutThenRealOutcome) {
  auto log = std::make_shared<EventLog>();
  auto torrent = std::make_shared<FakeTorrent>(std::vector<int64_t>{10}, log);
  // Parks the sequence inside the drop, so the short deadlines below expire first.
  torrent->HoldDrop();
  auto rt = TaskRuntime::New(nullptr, "bt_a", 1, torrent,
                             std::make_unique<FakeStorageOwner>(log, Error::New("disk gone")));
  // The timeout ends this caller's wait and not the sequence, which goes on and yields its real
  // outcome to the later Stop.
  auto stopped = rt->Stop(Context::WithTimeout(Context::Background(), 20ms));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(HasErrorCode(stopped.error(), kErrStopTimeout));
  EXPECT_EQ(CodedErrorOf(stopped.error())->operation, "stop_runtime");
  EXPECT_EQ(CodedErrorOf(stopped.error())->task_id, "bt_a");
  // Wait reports its own operation name, which tells the two timeouts apart.
  auto waited = rt->Wait(Context::WithTimeout(Context::Background(), 10ms));
  ASSERT_FALSE(waited);
  EXPECT_EQ(CodedErrorOf(waited.error())->operation, "wait_runtime");
  EXPECT_FALSE(rt->Stopped());

  torrent->ReleaseDrop();
  // A null context sets no deadline, so this call stays until the storage was closed and returns
  // that failure instead of the earlier timeout.
  auto outcome = rt->Stop(nullptr);
  ASSERT_FALSE(outcome);
  const CodedError* c = CodedErrorOf(outcome.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, kErrStorage);
  EXPECT_EQ(c->operation, "close_task_storage");
  EXPECT_TRUE(c->Message().starts_with("关闭任务存储失败: disk gone"));
  EXPECT_EQ(rt->Wait(nullptr).error(), outcome.error());
}

TEST(TaskRuntimeTest, OutcomeJoinsDropAndCloseFailures) {
  struct Case {
    const char* name;
    const char* drop_error;   // "" for none
    const char* close_error;  // "" for none
    std::string want;         // the outcome's text, "" for success
  };
  // A drop failure keeps its plain text, while a close failure is wrapped in a storage record.
  // When both happen, a newline joins them in the order of the sequence, and the storage is closed
  // despite the failed drop.
  const Case cases[] = {
      {"clean", "", "", ""},
      {"drop", "peer gone", "", "peer gone"},
      {"close", "", "sync failed", "BT_STORAGE_ERROR (close_task_storage): 关闭任务存储失败: sync failed"},
      {"both", "peer gone", "sync failed",
       "peer gone\nBT_STORAGE_ERROR (close_task_storage): 关闭任务存储失败: sync failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<EventLog>();
    auto torrent = std::make_shared<FakeTorrent>(std::vector<int64_t>{1}, log);
    // A first character of zero marks an empty text, for which no error is set.
    if (*c.drop_error) torrent->SetDropError(Error::New(c.drop_error));
    Error close_err = *c.close_error ? Error::New(c.close_error) : Error();
    auto rt = TaskRuntime::New(nullptr, "bt_a", 1, torrent, std::make_unique<FakeStorageOwner>(log, close_err));
    auto st = rt->Stop(nullptr);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
  }
}

// A handle without the optional capabilities.
class BareHandle : public TorrentHandle {
 public:
  // Overrides Drop alone, so Stop has to manage without a transfer to stop. The counter is atomic
  // because the drop may run on another thread.
  void Drop() override { drops.fetch_add(1); }
  std::atomic<int> drops{0};
};

TEST(TaskRuntimeTest, OptionalPartsMayBeAbsent) {
  auto bare = std::make_shared<BareHandle>();
  auto rt = TaskRuntime::New(nullptr, "bt_a", 1, bare, nullptr);
  EXPECT_TRUE(rt->Stop(nullptr));
  EXPECT_EQ(bare->drops.load(), 1);

  // With neither handle nor storage there is nothing to release, and stopping still succeeds.
  auto empty = TaskRuntime::New(nullptr, "bt_b", 1, nullptr, nullptr);
  EXPECT_TRUE(empty->Stop(nullptr));
}

TEST(TaskRuntimeTest, GoIsRefusedOnceStopping) {
  auto rt = TaskRuntime::New(nullptr, "bt_a", 1, nullptr, nullptr);
  // An empty function is accepted and starts nothing.
  EXPECT_TRUE(rt->Go("none", nullptr));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(rt->Go("work", [&](const ContextPtr&) { ran = true; }));
  ASSERT_TRUE(rt->Stop(nullptr));
  EXPECT_TRUE(ran.load());  // counted work is always waited for
  auto refused = rt->Go("late", [&](const ContextPtr&) { ADD_FAILURE() << "ran after stop"; });
  ASSERT_FALSE(refused);
  const CodedError* c = CodedErrorOf(refused.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, kErrRuntimeStopping);
  EXPECT_EQ(c->operation, "runtime_go");
  EXPECT_EQ(c->Message(), "任务正在停止");
}

TEST(TaskRuntimeTest, ContextFollowsParentAndStop) {
  auto parent = Context::WithCancel(Context::Background());
  auto rt = TaskRuntime::New(parent, "bt_a", 1, nullptr, nullptr);
  EXPECT_FALSE(rt->Context()->Done());
  // Cancelling the parent reaches the work's context but does not begin the shutdown, so Stop is
  // still needed afterwards.
  parent->Cancel();
  EXPECT_TRUE(rt->Context()->Done());
  // Nobody stopped it: a wait ends only with its own context.
  auto waited = rt->Wait(Context::WithTimeout(Context::Background(), 10ms));
  EXPECT_TRUE(HasErrorCode(waited.error(), kErrStopTimeout));
  EXPECT_TRUE(rt->Stop(nullptr));
}

}  // namespace
}  // namespace qorv::torrent
