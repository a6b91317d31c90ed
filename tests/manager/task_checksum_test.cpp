// Checksum operations on task files: which tasks may be verified, one
// operation per task at a time, cancellation part-way through a file and
// the refusal once shutdown has begun.
//
// A FIFO stands in for a large file where the test must know that the
// hashing is in the middle of the file: it is an endless file whose reads
// the test paces, so a cancel always lands part-way without any timing.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "manager/download_manager.h"
#include "manager_test_peer.h"
#include "support/temp_dir.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using downloader::TaskStatus;

constexpr const char* kAbcSHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcMD5 = "900150983cd24fb0d6963f7d28e17f72";

// The reader of a FIFO may close it while the test still writes.
class IgnoreSIGPIPE {
 public:
  IgnoreSIGPIPE() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoreSIGPIPE() { ::sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Blocking write of all of `data`; false when the reader has gone.
bool writeAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The error text of a result, or "<ok>".
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().Message();
}

class TaskChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DownloadManagerOptions o;
    o.headless = true;
    o.data_dir = dir_.path();
    m_ = DownloadManager::Create(o);
  }
  void TearDown() override {
    if (m_) (void)m_->Shutdown();
  }

  void Add(const std::string& id, TaskStatus status, const std::string& path) {
    DownloadManagerTestPeer(*m_).AddTask(testing::MakeTask(id, status, 3, 1, 0, path));
  }
  std::string Abc() {
    dir_.Write("abc.txt", "abc");
    return dir_.File("abc.txt");
  }
  std::string Fifo() {
    std::string path = dir_.File("endless.bin");
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  // Starts a computation of `id`, whose file is a FIFO, and gives the FIFO's
  // write end once the computation has opened it (and so is registered).
  std::future<Result<std::string>> StartEndless(const std::string& id, const std::string& fifo,
                                                int* write_fd) {
    auto f = std::async(std::launch::async, [this, id] { return m_->ComputeFileChecksum(id, "sha256"); });
    *write_fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(*write_fd, 0);
    return f;
  }
  // Feeds small blocks without blocking until the computation returns:
  // a read waiting for data wakes and the cancel is seen before the next
  // block. Closes the FIFO (ending the file) if that never happens.
  static Result<std::string> AwaitCancelled(std::future<Result<std::string>>& f, int write_fd) {
    ::fcntl(write_fd, F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'y');
    for (int i = 0; i < 6000 && f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
      (void)::write(write_fd, block.data(), block.size());  // EAGAIN: the pipe is full enough
    }
    ::close(write_fd);
    return f.get();
  }

  qorv::testing::TempDir dir_;
  std::unique_ptr<DownloadManager> m_;
};

TEST_F(TaskChecksumTest, OnlyACompletedTaskIsVerifiedButAnyTaskCanBeHashed) {
  const std::string abc = Abc();
  Add("paused", TaskStatus::kPaused, abc);
  Add("gone", TaskStatus::kCompleted, dir_.File("missing.bin"));

  EXPECT_EQ(errorOf(m_->VerifyFileChecksum("paused", "sha256", kAbcSHA256)), "任务未完成，无法校验");
  auto digest = m_->ComputeFileChecksum("paused", "sha256");
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, kAbcSHA256);

  for (const char* id : {"nope", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(errorOf(m_->VerifyFileChecksum(id, "md5", kAbcMD5)), std::string("任务不存在: ") + id);
    EXPECT_EQ(errorOf(m_->ComputeFileChecksum(id, "md5")), std::string("任务不存在: ") + id);
  }

  // A failed operation leaves no registration behind: the same error again,
  // never "任务正在校验".
  for (int i = 0; i < 2; ++i) {
    auto missing = m_->VerifyFileChecksum("gone", "md5", kAbcMD5);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().Message().find("打开文件失败"), std::string::npos)
        << missing.error().Message();
  }

  // Nothing runs: a cancel does nothing and says nothing.
  LogCapture log;
  m_->CancelComputeChecksum("paused");
  m_->CancelComputeChecksum("nope");
  EXPECT_FALSE(log.Contains("[Checksum]"));
}

TEST_F(TaskChecksumTest, VerificationNormalisesTheAlgorithmAndIgnoresCaseAndBlanksOfTheDigest) {
  Add("done", TaskStatus::kCompleted, Abc());
  const std::string upper_sha256 = " BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\t";
  struct Case {
    const char* algorithm;
    std::string expected;
    const char* want_algorithm;  // nullptr: an error
    bool want_match;
  };
  // One after another on the same task: each row also shows that the row
  // before, failed or not, has left no registration behind.
  const Case cases[] = {
      {" SHA256 ", upper_sha256, "sha256", true},
      {"MD5", kAbcMD5, "md5", true},
      {"sha256", std::string(64, '0'), "sha256", false},
      {"sha1", kAbcSHA256, nullptr, false},
      {"sha256", "", nullptr, false},
      {"", kAbcSHA256, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.algorithm + "] [" + c.expected + "]");
    auto r = m_->VerifyFileChecksum("done", c.algorithm, c.expected);
    if (c.want_algorithm == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().find("任务正在校验"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Algorithm, c.want_algorithm);
    EXPECT_EQ(r->Actual, c.want_algorithm == std::string("md5") ? kAbcMD5 : kAbcSHA256);
    EXPECT_EQ(r->Match, c.want_match);
    EXPECT_EQ(downloader::ToJson(*r)["algorithm"], c.want_algorithm);
  }
  auto digest = m_->ComputeFileChecksum("done", " SHA256 ");
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, kAbcSHA256);
}

TEST_F(TaskChecksumTest, OneOperationPerTaskAndACancelStopsItPartWayThroughTheFile) {
  IgnoreSIGPIPE no_sigpipe;
  const std::string fifo = Fifo();
  Add("slow", TaskStatus::kPaused, fifo);
  Add("done", TaskStatus::kCompleted, Abc());

  int w = -1;
  auto slow = StartEndless("slow", fifo, &w);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(writeAll(w, std::string(1 << 20, 'x')));  // read, the file goes on

  // The task is taken; another task is not.
  EXPECT_EQ(errorOf(m_->ComputeFileChecksum("slow", "md5")), "任务正在校验: slow");
  auto other = m_->ComputeFileChecksum("done", "sha256");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, kAbcSHA256);
  auto verified = m_->VerifyFileChecksum("done", "sha256", kAbcSHA256);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_TRUE(verified->Match);
  EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  {
    LogCapture log;
    m_->CancelComputeChecksum("slow");
    EXPECT_TRUE(log.Contains("[Checksum] 收到取消信号，中止任务 slow 的哈希计算"));
  }
  auto cancelled = AwaitCancelled(slow, w);
  ASSERT_FALSE(cancelled) << "the whole endless file was hashed: " << *cancelled;
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled)) << cancelled.error().Message();

  // The registration went with it: a new computation starts at once.
  auto again = StartEndless("slow", fifo, &w);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(writeAll(w, "abc"));
  ::close(w);
  auto digest = again.get();
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, kAbcSHA256);
}

TEST_F(TaskChecksumTest, ShutdownCancelsAndAwaitsARunningComputationThenRefusesNewOnes) {
  IgnoreSIGPIPE no_sigpipe;
  const std::string fifo = Fifo();
  Add("slow", TaskStatus::kPaused, fifo);
  Add("done", TaskStatus::kCompleted, Abc());

  int w = -1;
  auto slow = StartEndless("slow", fifo, &w);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(writeAll(w, std::string(256 << 10, 'x')));
  auto shutdown = std::async(std::launch::async, [this] { return m_->Shutdown(); });

  auto cancelled = AwaitCancelled(slow, w);
  ASSERT_FALSE(cancelled) << "the whole endless file was hashed: " << *cancelled;
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled)) << cancelled.error().Message();
  EXPECT_TRUE(shutdown.get()) << "shutdown failed";

  const std::string refused = "应用正在退出或重置，无法校验文件";
  EXPECT_EQ(errorOf(m_->VerifyFileChecksum("done", "sha256", kAbcSHA256)), refused);
  EXPECT_EQ(errorOf(m_->ComputeFileChecksum("done", "sha256")), refused);
}

}  // namespace
}  // namespace qorv::manager
