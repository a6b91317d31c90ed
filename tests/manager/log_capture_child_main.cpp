// A process whose output is captured by a GUI-mode manager, for the log
// capture tests. Usage: log_capture_child DATA_DIR EVENTS_FILE LOG_LEVEL MODE
// with MODE "full" (the full script), "throwing" (the short script, with an
// emitter that throws on every line but the markers) or "cannot-start"
// (descriptors for the pipe but none for the copy of the standard output)
// or "reader-dies" (the capture alone, with a sink that throws, so that its
// reader ends) or "ends" (the capture alone, ended by its owner while a
// line waits in the pipe). The app_log texts it received go to
// EVENTS_FILE as a JSON array; its standard output is the old standard
// output the capture copies to.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/logger.h"
#include "manager/download_manager.h"
#include "manager/log_capture.h"
#include "log_capture_script.h"
#include "../support/offline_settings.h"
#include "../support/thread_count.h"
#include "manager_test_peer.h"

using namespace qorv;
using namespace qorv::manager;
using namespace qorv::manager::testing;

namespace {

class Recorder {
 public:
  explicit Recorder(bool throwing) : throwing_(throwing) {}

  void Record(const std::string& name, const Json& payload) {
    if (name != "app_log") return;
    std::string text = payload.get<std::string>();
    {
      std::lock_guard lock(mu_);
      lines_.push_back(text);
    }
    cv_.notify_all();
    if (throwing_ && text.rfind("<<", 0) != 0) throw std::runtime_error("emitter down");
  }
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(200), [&] {
      for (const auto& l : lines_) {
        if (l == text) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  const bool throwing_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

void writeFd(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = ::write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void run(const CaptureScript& script) {
  for (const auto& w : script.writes) {
    switch (w.via) {
      case Via::kStdoutFd: writeFd(STDOUT_FILENO, w.bytes); break;
      case Via::kStderrFd: writeFd(STDERR_FILENO, w.bytes); break;
      case Via::kStdio: std::fputs(w.bytes.c_str(), stdout); break;
      case Via::kLogger: Logf("{}", w.bytes); break;
    }
  }
}

// Leaves exactly two free descriptors below the limit: a pipe, and no
// copy of the standard output besides. (Not fewer: the sanitizers' own
// checks need a pipe now and then.) Gives the limit as it was.
rlimit exhaustDescriptors() {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int first = ::dup(STDIN_FILENO);
  int second = ::dup(STDIN_FILENO);
  if (first < 0 || second < 0) return old;
  ::close(first);
  ::close(second);
  rlimit lim = old;
  lim.rlim_cur = static_cast<rlim_t>(second) + 1;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return old;
}

// The capture's reader dies on its first line; the process must go on
// writing to its standard output as before, neither blocked on nor killed
// by a pipe nobody reads.
int readerDies() {
  std::mutex mu;
  std::condition_variable cv;
  bool panicked = false;
  int sub = Logger::Get().Subscribe([&](std::string_view line) {
    if (line.find("[Panic] sink down") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    panicked = true;
    cv.notify_all();
  });
  auto attachment = StartProcessLogCapture([](std::string_view) { throw std::runtime_error("sink down"); });
  if (!attachment) return 5;
  // The reader throws on the start line, gives the streams back as it
  // unwinds and then logs the panic.
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(200), [&] { return panicked; })) return 4;
  }
  Logger::Get().Unsubscribe(sub);
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return 6;
  writeFd(STDOUT_FILENO, "写在捕获结束之后\n");
  Logf("[Test] 捕获结束后的日志");
  return 0;
}

// The program's capture ends while a line it has not read yet is in the
// pipe: the line still reaches the old standard output, the streams go
// back to it and the reader thread is gone.
int captureEnds() {
  // ThreadSanitizer's runtime starts a thread of its own with the first
  // thread the program creates: one created and joined first puts it in
  // the baseline.
  std::thread([] {}).join();
  const size_t threads_before = qorv::testing::ThreadCount();
  {
    ProcessLogCapture capture;
    std::mutex mu;
    std::condition_variable cv;
    bool seen = false;
    auto attachment = StartProcessLogCapture([&](std::string_view line) {
      if (line != "捕获中的一行") return;
      std::lock_guard lock(mu);
      seen = true;
      cv.notify_all();
    });
    if (!attachment) return 5;
    writeFd(STDOUT_FILENO, "捕获中的一行\n");
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(200), [&] { return seen; })) return 4;
    }
    attachment.reset();
    writeFd(STDOUT_FILENO, "结束前的最后一行\n");
  }
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return 6;
  // The join has returned; the kernel may list the thread a moment longer.
  if (!qorv::testing::WaitFor([&] { return qorv::testing::ThreadCount() <= threads_before; },
                              std::chrono::seconds(30))) {
    return 7;
  }
  writeFd(STDOUT_FILENO, "写在捕获结束之后\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string mode = argv[4];
  if (mode == "ends") return captureEnds();
  // The process's capture, as the program's own start-up holds it: around
  // everything that captures.
  ProcessLogCapture capture;
  if (mode == "reader-dies") return readerDies();
  int events_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (events_fd < 0) return 2;

  // Outlives the manager, whose capture may deliver lines until it is gone.
  Recorder recorder(mode == "throwing");
  DownloadManagerOptions options;
  options.data_dir = argv[1];
  // Started by hand below when it must fail.
  options.capture_process_output = mode != "cannot-start";
  qorv::testing::KeepTrackerListsOffline(argv[1]);
  auto m = DownloadManager::Create(options);
  auto s = std::make_unique<config::AppSettings>(m->GetSettings());
  s->LogLevel = argv[3];
  if (!DownloadManagerTestPeer(*m).Settings().Update(std::move(s))) return 3;
  m->SetEventEmitter([&](const std::string& name, const Json& payload) { recorder.Record(name, payload); });

  if (mode == "cannot-start") {
    rlimit old = exhaustDescriptors();
    m->SetupLogRedirection();
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
  m->SetContext(Context::Background());

  int rc = 0;
  if (mode == "cannot-start") {
    writeFd(STDOUT_FILENO, "写在未捕获的输出上\n");
  } else {
    run(mode == "full" ? FullScript() : ShortScript());
    writeFd(STDOUT_FILENO, std::string(kEndMarker) + "\n");
    if (!recorder.WaitFor(kEndMarker)) rc = 4;
    writeFd(STDOUT_FILENO, std::string(kSyncMarker) + "\n");
    if (rc == 0 && !recorder.WaitFor(kSyncMarker)) rc = 4;
  }
  // Replacement characters rather than an exception for a broken line, so
  // the test shows it.
  writeFd(events_fd, Json(recorder.Lines()).dump(-1, ' ', false, Json::error_handler_t::replace));
  ::close(events_fd);
  return rc;
}
