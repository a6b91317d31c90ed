#include "manager/log_capture.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"
#include "base/logger.h"
#include "base/quote.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

namespace {

// One read of the pipe.
constexpr size_t kReadSize = 4096;
// The reader's own log output waits for a line boundary of the copy; past
// this much it is written anyway.
constexpr size_t kMaxHeldOwnOutput = 64 * 1024;

// Set on the reader thread for its whole life.
thread_local bool t_on_capture_reader = false;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failing copy loses this copy only
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool isUTF8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The process's one capture. Never destroyed: its reader runs until the
// process ends and other threads log through it during exit.
class ProcessLogCapture {
 public:
  // Caller holds start_mu_.
  Status start();
  bool started() const { return started_; }
  std::mutex& startMutex() { return start_mu_; }

  uint64_t attach(LogLineSink sink) {
    std::lock_guard lock(sink_mu_);
    sink_ = std::move(sink);
    return ++sink_id_;
  }
  void detach(uint64_t id) {
    std::lock_guard lock(sink_mu_);
    if (sink_id_ == id) sink_ = nullptr;
  }

 private:
  void readLoop();
  void deliver(std::string_view line) {
    std::lock_guard lock(sink_mu_);
    if (sink_) sink_(line);
  }
  // Logger output: into the pipe, except the reader's own, which is held
  // for the old standard output.
  void writeLog(std::string_view text) {
    if (t_on_capture_reader) {
      own_output_.append(text);
    } else {
      writeAll(write_fd_, text);
    }
  }
  void flushOwnOutput() {
    writeAll(old_stdout_, own_output_);
    own_output_.clear();
  }
  // After the last read: the streams and the logger go back to the old
  // standard output, so later writes neither vanish into a pipe nobody
  // reads nor fail on its closed end; closing the read end then releases
  // any writer still blocked on a full pipe.
  void restoreStreams() noexcept;

  std::mutex start_mu_;
  bool started_ = false;  // guarded by start_mu_
  // Set once by start, before the reader runs.
  int read_fd_ = -1;
  int write_fd_ = -1;
  int old_stdout_ = -1;
  std::string own_output_;  // the reader thread's only

  std::mutex sink_mu_;  // held while a line is delivered
  LogLineSink sink_;    // guarded by sink_mu_
  uint64_t sink_id_ = 0;
};

ProcessLogCapture& processLogCapture() {
  static ProcessLogCapture* capture = new ProcessLogCapture();
  return *capture;
}

Status ProcessLogCapture::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  int old_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (old_stdout < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error::FromErrno(err, "dup stdout"));
  }
  // What stdio holds goes to the old targets first.
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    int err = errno;
    (void)::dup2(old_stdout, STDOUT_FILENO);
    ::close(old_stdout);
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error::FromErrno(err, "dup2"));
  }
  // A pipe would make stdout fully buffered: lines would reach the UI late.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  read_fd_ = fds[0];
  write_fd_ = fds[1];  // kept open: the pipe never reaches end of file
  old_stdout_ = old_stdout;
  Logger::Get().SetWriter([this](std::string_view text) { writeLog(text); });
  goSafe(kLogRedirectTaskName, nullptr, [this] { readLoop(); });
  started_ = true;
  return Ok();
}

void ProcessLogCapture::readLoop() {
  t_on_capture_reader = true;
  struct End {
    ProcessLogCapture* self;
    ~End() { self->restoreStreams(); }
  } end{this};
  LogLineAssembler lines;
  const std::function<void(std::string_view)> on_line = [this](std::string_view line) { deliver(line); };
  char buf[kReadSize];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // The write end stays open, so no read sees end of file; a failed read
    // ends the capture.
    if (n <= 0) return;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // The terminal gets the bytes before the UI path looks at them.
    writeAll(old_stdout_, chunk);
    lines.Feed(chunk, on_line);
    if (!own_output_.empty() && (lines.Pending() == 0 || own_output_.size() > kMaxHeldOwnOutput)) {
      flushOwnOutput();
    }
  }
}

void ProcessLogCapture::restoreStreams() noexcept {
  t_on_capture_reader = false;
  flushOwnOutput();
  // No flush of stdio here: into a pipe nobody reads it could block for
  // good. What it holds goes to the old output at its next flush.
  try {
    Logger::Get().SetWriter(nullptr);  // standard error: the old output below
  } catch (...) {
  }
  (void)::dup2(old_stdout_, STDERR_FILENO);
  (void)::dup2(old_stdout_, STDOUT_FILENO);
  ::close(read_fd_);
}

}  // namespace

void LogLineAssembler::Feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line) {
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
    if (pending_.empty()) {
      on_line(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      on_line(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  pending_.append(bytes);
  while (pending_.size() > kMaxPendingLine) {
    size_t cut = kMaxPendingLine;
    while (cut > 0 && isUTF8Continuation(pending_[cut])) --cut;
    if (cut == 0) cut = kMaxPendingLine;  // no character start at all: not UTF-8
    on_line(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
  }
}

std::optional<std::string> appLogText(std::string_view line, std::string_view log_level) {
  std::string_view text = TrimSpace(line);
  if (text.empty()) return std::nullopt;
  if (log_level == "info" && text.find("[DEBUG]") != std::string_view::npos) return std::nullopt;
  auto dateAt0 = [&] { return text[4] == '/' && text[7] == '/' && text[10] == ' '; };
  if (text.size() >= 20 && dateAt0() && text[19] == ' ') {
    text = TrimSpace(text.substr(20));  // "YYYY/MM/DD HH:MM:SS "
  } else if (text.size() > 10 && dateAt0()) {
    text = TrimSpace(text.substr(11));  // "YYYY/MM/DD "
  }
  // The logger's own lines come masked; what other writers put on the
  // standard streams is masked here before it reaches the page.
  return MaskURLPasswordsInText(text);
}

LogSinkAttachment::~LogSinkAttachment() { processLogCapture().detach(id_); }

std::unique_ptr<LogSinkAttachment> StartProcessLogCapture(LogLineSink sink) {
  ProcessLogCapture& capture = processLogCapture();
  std::lock_guard lock(capture.startMutex());
  const bool first = !capture.started();
  if (first) {
    if (auto st = capture.start(); !st) {
      Logf("[Manager] 系统标准输出捕获启动失败，保持原输出: {}", st.error());
      return nullptr;
    }
  }
  auto attachment = std::make_unique<LogSinkAttachment>(capture.attach(std::move(sink)));
  if (first) Logf("[Manager] 系统标准输出捕获已启动");
  return attachment;
}

}  // namespace qorv::manager
