#include "manager/record_committer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "task_run_fixture.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using namespace std::chrono_literals;
using downloader::TaskPtr;
using downloader::TaskStatus;
using testing::MakeTask;
using testing::WaitUntil;

// Long enough that only a waiting caller or a stop can end it in a test.
constexpr auto kNeverByItself = std::chrono::hours(1);

// The batches a committer wrote: ids and confirmed bytes of each record.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<std::pair<std::string, int64_t>>> batches;
  std::atomic<int> asked{0};

  RecordCommitter::CommitFn Fn(std::function<Status()> outcome = [] { return Ok(); }) {
    return [this, outcome](const std::vector<RecordCommitter::Source>& batch) {
      std::vector<std::pair<std::string, int64_t>> got;
      for (const auto& source : batch) {
        ++asked;
        if (TaskPtr t = source()) got.emplace_back(t->ID, t->Downloaded.load());
      }
      {
        std::lock_guard lock(mu);
        batches.push_back(std::move(got));
      }
      return outcome();
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return batches.size();
  }
};

// A source giving a record of `id` with `bytes` confirmed.
RecordCommitter::Source record(const std::string& id, int64_t bytes) {
  return [id, bytes] {
    TaskPtr t = MakeTask(id, TaskStatus::kDownloading);
    t->Downloaded.store(bytes);
    return t;
  };
}

TEST(RecordCommitterTest, OffersKeepTheLatestPerTaskAndJoinTheNextCommit) {
  Recorder rec;
  RecordCommitter c(rec.Fn(), kNeverByItself);
  for (int i = 1; i <= 100; ++i) c.Offer("a", record("a", i));
  c.Offer("b", record("b", 7));
  // A source that refuses (no longer current) writes nothing.
  c.Offer("gone", [] { return TaskPtr(); });
  EXPECT_EQ(rec.Count(), 0u);
  ASSERT_TRUE(c.Commit({{"c", record("c", 1)}}));
  ASSERT_EQ(rec.Count(), 1u);
  using Batch = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(rec.batches[0], (Batch{{"a", 100}, {"b", 7}, {"c", 1}}));
  // Superseded sources were never asked.
  EXPECT_EQ(rec.asked.load(), 4);
  // Nothing pending: a barrier writes an empty batch and returns.
  ASSERT_TRUE(c.Commit({}));
  EXPECT_EQ(rec.Count(), 2u);
  EXPECT_TRUE(rec.batches[1].empty());
}

TEST(RecordCommitterTest, OffersAreWrittenAfterTheDelayOnTheirOwn) {
  Recorder rec;
  RecordCommitter c(rec.Fn(), 20ms);
  c.Offer("a", record("a", 1));
  c.Offer("a", record("a", 2));
  ASSERT_TRUE(WaitUntil([&] { return c.BatchesWritten() == 1; }, 5s));
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0], (std::vector<std::pair<std::string, int64_t>>{{"a", 2}}));
}

TEST(RecordCommitterTest, FailuresGoToTheWaitersOrTheFailureHandler) {
  std::atomic<int> calls{0};
  std::promise<Error> background;
  Recorder rec;
  RecordCommitter c(rec.Fn([&]() -> Status { return Fail(Errorf("disk full {}", ++calls)); }), 20ms,
                    [&](const Error& e) { background.set_value(e); });
  // A waiter gets the failure of its batch; the handler does not.
  Status st = c.Commit({{"a", record("a", 1)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full 1");
  // A batch of offers alone reports to the handler.
  c.Offer("a", record("a", 2));
  auto reported = background.get_future();
  ASSERT_EQ(reported.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reported.get().Message(), "disk full 2");
}

TEST(RecordCommitterTest, CommitsArrivingDuringAWriteShareTheNextBatch) {
  Recorder rec;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> first{true};
  RecordCommitter c(rec.Fn([&] {
                      if (first.exchange(false)) gate.wait();
                      return Ok();
                    }),
                    kNeverByItself);
  auto blocked = std::async(std::launch::async, [&] { return c.Commit({{"first", record("first", 1)}}); });
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 1; }, 5s));
  constexpr int kCallers = 10;
  std::vector<std::future<Status>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      return c.Commit({{"t" + std::to_string(i), record("t" + std::to_string(i), i)}});
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return c.PendingRecords() == kCallers; }, 5s));
  release.set_value();
  EXPECT_TRUE(blocked.get());
  for (auto& f : callers) EXPECT_TRUE(f.get());
  // One write for the first caller, one for all the others.
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.batches[1].size(), static_cast<size_t>(kCallers));
}

TEST(RecordCommitterTest, StopDropsPendingOffersAndLaterCallsWriteNothing) {
  Recorder rec;
  RecordCommitter c(rec.Fn(), kNeverByItself);
  c.Offer("a", record("a", 1));
  // Returns without waiting out the delay.
  c.Stop();
  c.Offer("b", record("b", 1));
  EXPECT_TRUE(c.Commit({{"c", record("c", 1)}}));
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(c.PendingRecords(), 0u);
  c.Stop();
}

TEST(RecordCommitterTest, StopDuringAWriteReleasesTheCallersQueuedBehindIt) {
  Recorder rec;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  RecordCommitter c(rec.Fn([&] {
                      gate.wait();
                      return Ok();
                    }),
                    kNeverByItself);
  auto writing = std::async(std::launch::async, [&] { return c.Commit({{"a", record("a", 1)}}); });
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 1; }, 5s));
  auto queued = std::async(std::launch::async, [&] { return c.Commit({{"b", record("b", 1)}}); });
  ASSERT_TRUE(WaitUntil([&] { return c.PendingRecords() == 1; }, 5s));
  auto stopped = std::async(std::launch::async, [&] { c.Stop(); });
  release.set_value();
  stopped.get();
  EXPECT_TRUE(writing.get());
  // Written when the stop came after the write, dropped otherwise: never
  // left waiting.
  EXPECT_TRUE(queued.get());
  EXPECT_LE(rec.Count(), 2u);
}

// A caller alone writes its own batch: no hand-off to another thread, and
// the offers waiting for their delay go with it.
TEST(RecordCommitterTest, ALoneCommitWritesOnTheCallersThreadWithThePendingOffers) {
  std::thread::id writer;
  Recorder rec;
  auto record_fn = rec.Fn();
  RecordCommitter c(
      [&](const std::vector<RecordCommitter::Source>& batch) {
        writer = std::this_thread::get_id();
        return record_fn(batch);
      },
      kNeverByItself);
  c.Offer("a", record("a", 5));
  ASSERT_TRUE(c.Commit({{"b", record("b", 1)}}));
  EXPECT_EQ(writer, std::this_thread::get_id());
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.batches[0], (std::vector<std::pair<std::string, int64_t>>{{"a", 5}, {"b", 1}}));
}

// Stop returns only once no batch is being written, a caller's included:
// whoever stops may close what the commit function writes to.
TEST(RecordCommitterTest, StopWaitsForACallersWriteInFlight) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> in_write{false};
  std::atomic<bool> write_done{false};
  RecordCommitter c(
      [&](const std::vector<RecordCommitter::Source>&) -> Status {
        in_write = true;
        gate.wait();
        write_done = true;
        return Ok();
      },
      kNeverByItself);
  auto writing = std::async(std::launch::async, [&] { return c.Commit({{"a", record("a", 1)}}); });
  ASSERT_TRUE(WaitUntil([&] { return in_write.load(); }, 5s));
  auto stopped = std::async(std::launch::async, [&] { c.Stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  stopped.get();
  EXPECT_TRUE(write_done.load());
  EXPECT_TRUE(writing.get());
}

// Many callers at once, as concurrent adds are: each returns only once a
// batch holding its record has been written whole (its flush done), and
// they share far fewer writes than there are calls.
TEST(RecordCommitterTest, ConcurrentCommitsReturnOnlyAfterTheirRecordIsWritten) {
  constexpr int kCallers = 16;
  constexpr int kEach = 200;
  std::mutex mu;
  std::set<std::string> durable;  // ids of every batch written whole
  std::atomic<int> writes{0};
  RecordCommitter c(
      [&](const std::vector<RecordCommitter::Source>& batch) -> Status {
        std::vector<std::string> ids;
        for (const auto& source : batch) {
          if (TaskPtr t = source()) ids.push_back(t->ID);
        }
        // The flush: long enough for the others to queue behind it.
        std::this_thread::sleep_for(1ms);
        ++writes;
        std::lock_guard lock(mu);
        durable.insert(ids.begin(), ids.end());
        return Ok();
      },
      kNeverByItself);
  std::atomic<int> early{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        const std::string id = fmt::format("{}-{}", i, k);
        if (!c.Commit({{id, record(id, k)}})) ++early;
        std::lock_guard lock(mu);
        if (!durable.contains(id)) ++early;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(durable.size(), static_cast<size_t>(kCallers * kEach));
  // One caller per batch would be kCallers * kEach writes.
  EXPECT_LT(writes.load(), kCallers * kEach / 2);
}

}  // namespace
}  // namespace qorv::manager

namespace qorv::manager {
namespace {

// A failed batch is not dropped: its records are written again, asked anew,
// until a write succeeds; a record that a newer one replaced meanwhile is
// not. The waiter of the failed batch hears the failure; the handler hears
// of the first unwaited failure only.
TEST(RecordCommitterRetryTest, AFailedBatchStaysPendingAndIsWrittenAgain) {
  std::atomic<int> failures_left{3};
  std::atomic<int> reported{0};
  Recorder rec;
  RecordCommitter c(rec.Fn([&]() -> Status {
                      if (failures_left.fetch_sub(1) > 0) return Fail(Errorf("No space left on device"));
                      return Ok();
                    }),
                    kNeverByItself, [&](const Error&) { ++reported; }, 5ms);
  Status st = c.Commit({{"a", record("a", 1)}, {"b", record("b", 1)}});
  ASSERT_FALSE(st);
  // A newer record of b replaces the failed one; a stays as it was.
  c.Offer("b", record("b", 2));
  ASSERT_TRUE(WaitUntil([&] { return failures_left.load() < 0; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return c.PendingRecords() == 0; }, 10s));
  std::lock_guard lock(rec.mu);
  ASSERT_GE(rec.batches.size(), 4u);
  EXPECT_EQ(rec.batches.back(), (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(reported.load(), 1);
}

// Stopping hands back the ids whose records were never written.
TEST(RecordCommitterRetryTest, StopNamesTheRecordsItDropsUnwritten) {
  Recorder rec;
  RecordCommitter c(rec.Fn([]() -> Status { return Fail(Errorf("No space left on device")); }), kNeverByItself,
                    nullptr, kNeverByItself);
  ASSERT_FALSE(c.Commit({{"x", record("x", 1)}}));
  c.Offer("y", record("y", 1));
  EXPECT_EQ(c.Stop(), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(c.Stop().empty());
}

}  // namespace
}  // namespace qorv::manager
