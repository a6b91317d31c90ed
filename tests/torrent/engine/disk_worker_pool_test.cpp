// The disk worker pool's life cycle: queued jobs run or abort at a stop, and
// a job may destroy the pool from one of the pool's own threads.

#include "torrent/engine/disk_worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace qorv::torrent::detail {
namespace {

using namespace std::chrono_literals;

TEST(DiskWorkerPoolTest, StopRunsOrAbortsWhatIsQueued) {
  for (bool abort_queued : {false, true}) {
    lt::io_context ioc;
    DiskWorkerPool pool("test-pool", ioc, 1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran = 0, aborted = 0;
    ASSERT_TRUE(pool.Submit({[gate] { gate.wait(); }, [] {}}));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.Submit({[&] { ++ran; }, [&] { ++aborted; }}));
    }
    pool.Stop(abort_queued);
    EXPECT_FALSE(pool.Submit({[&] { ++ran; }, [&] { ++aborted; }}));
    release.set_value();
    pool.Join();
    EXPECT_EQ(ran, abort_queued ? 0 : 3) << abort_queued;
    EXPECT_EQ(aborted, abort_queued ? 3 : 0) << abort_queued;
  }
}

TEST(DiskWorkerPoolTest, AJobMayDestroyThePoolOnItsOwnThread) {
  // Never destroyed: a detached pool thread lets go of its work guard on it
  // after the test has moved on.
  static auto* ioc = new lt::io_context;
  for (int round = 0; round < 20; ++round) {
    auto pool = std::make_shared<DiskWorkerPool>("test-pool", *ioc, 2);
    std::weak_ptr<DiskWorkerPool> weak = pool;
    std::promise<void> dropped, destroyed;
    std::shared_future<void> main_dropped = dropped.get_future().share();
    auto done = destroyed.get_future();
    // Once the test has let go, the job holds the last reference: dropping
    // it ends the pool on this pool thread, which must then finish its loop
    // without touching freed memory (ASan watches).
    ASSERT_TRUE(pool->Submit({[holder = pool, main_dropped, &destroyed]() mutable {
                                main_dropped.wait();
                                holder.reset();
                                destroyed.set_value();
                              },
                              [] {}}));
    pool.reset();
    dropped.set_value();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace qorv::torrent::detail
