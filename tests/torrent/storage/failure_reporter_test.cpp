// The failure reporter: one coded form, the first failure kept and
// signalled once.

#include "torrent/storage/failure_reporter.h"

#include <thread>

#include <gtest/gtest.h>

#include "torrent/core/error.h"

namespace qorv::torrent {
namespace {

// Each caller gets its own failure back in coded form, while the reporter keeps and signals just
// one of them. Which thread wins is not fixed, so the test only asks that the kept failure is one
// of those returned.
TEST(FailureReporterTest, FirstOfConcurrentFailuresIsSignalledOnce) {
  FailureReporter reporter("t1");
  constexpr int kThreads = 8;
  std::vector<Error> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element of got, so the vector needs no lock.
    threads.emplace_back([&, i] { got[i] = reporter.Report("write_bt_data", "", Errorf("disk {}", i)); });
  }
  for (auto& t : threads) t.join();
  for (const Error& e : got) {
    EXPECT_TRUE(HasErrorCode(e, kErrStorage));
    EXPECT_EQ(CodedErrorOf(e)->task_id, "t1");
    EXPECT_EQ(CodedErrorOf(e)->operation, "write_bt_data");
  }
  auto first = reporter.Failures()->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, reporter.TerminalFailure());
  EXPECT_NE(std::find(got.begin(), got.end(), *first), got.end());
  // The single signal was taken above, so neither the immediate nor the waiting receive may find
  // another one.
  EXPECT_FALSE(reporter.Failures()->TryReceive());
  EXPECT_FALSE(reporter.Failures()->WaitFor(std::chrono::milliseconds(1)));
}

// A failure that already holds a storage code, even inside a join, comes back equal to what went
// in.
TEST(FailureReporterTest, AlreadyCodedFailuresAreNotWrappedAgain) {
  FailureReporter reporter("t1");
  Error coded = NewErrorText(kErrStorage, "sync_bt_storage", "t1", "/x", "fsync");
  Error joined = Error::Join({Error::New("plain"), coded});
  EXPECT_EQ(reporter.Report("complete_bt_piece", "", joined), joined);
  // An empty error stays empty and does not disturb the failure kept before it.
  EXPECT_FALSE(reporter.Report("read_bt_data", "", Error()));
  EXPECT_EQ(reporter.TerminalFailure(), joined);
  FailureReporter other("t2");
  // A code of another kind does not count as already coded. The error gets a storage code and path
  // around it, and the original can still be found with Is.
  Error engine = NewErrorText(kErrEngine, "x", "t2", "", "boom");
  Error wrapped = other.Report("read_bt_data", "/p", engine);
  EXPECT_EQ(CodedErrorOf(wrapped)->code, kErrStorage);
  EXPECT_EQ(CodedErrorOf(wrapped)->path, "/p");
  EXPECT_TRUE(wrapped.Is(engine));
}

}  // namespace
}  // namespace qorv::torrent
