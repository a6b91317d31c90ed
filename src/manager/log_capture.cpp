#include "manager/log_capture.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/error.h"
#include "base/logger.h"
#include "base/quote.h"
#include "base/thread_set.h"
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

// The capture's state. Never destroyed: other threads may log through it
// (and attachments detach from it) during exit. Its reader thread runs
// only between a start and the end that the program's ProcessLogCapture
// (or a failed read) brings, and is joined by that object.
class CaptureState {
 public:
  std::mutex& startMutex() { return start_mu_; }
  // Caller holds start_mu_.
  Status start();
  bool started() const { return started_; }
  bool owned() const { return owned_; }
  void setOwned(bool owned) { owned_ = owned; }
  // Caller holds start_mu_: puts the streams back, lets the reader drain
  // what is in the pipe and joins it.
  void end();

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
  // One chunk read from the pipe: to the old output, then into lines.
  void take(std::string_view chunk, LogLineAssembler& lines,
            const std::function<void(std::string_view)>& on_line);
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
  // The streams and the logger go back to the old standard output, so
  // later writes neither vanish into a pipe nobody reads nor fail on its
  // closed end. Once per start, from the reader's end or from end().
  void restoreStreams() noexcept;

  std::mutex start_mu_;
  bool started_ = false;  // guarded by start_mu_
  bool owned_ = false;    // a ProcessLogCapture exists; guarded by start_mu_
  // Set by start, before the reader runs; closed by end after the join.
  int read_fd_ = -1;
  int write_fd_ = -1;
  int old_stdout_ = -1;
  int wake_fd_ = -1;        // an eventfd: end() asks the reader to finish
  std::string own_output_;  // the reader thread's only
  ThreadSet reader_;

  std::mutex restore_mu_;
  bool restored_ = false;  // guarded by restore_mu_

  std::mutex sink_mu_;  // held while a line is delivered
  LogLineSink sink_;    // guarded by sink_mu_
  uint64_t sink_id_ = 0;
};

CaptureState& captureState() {
  static CaptureState* state = new CaptureState();
  return *state;
}

Status CaptureState::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  int old_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (old_stdout < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error::FromErrno(err, "dup stdout"));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(old_stdout);
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error::FromErrno(err, "eventfd"));
  }
  // What stdio holds goes to the old targets first.
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    int err = errno;
    (void)::dup2(old_stdout, STDOUT_FILENO);
    ::close(wake);
    ::close(old_stdout);
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error::FromErrno(err, "dup2"));
  }
  // A pipe would make stdout fully buffered: lines would reach the UI late.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  read_fd_ = fds[0];
  write_fd_ = fds[1];  // kept open until the end: the pipe never reaches end of file
  old_stdout_ = old_stdout;
  wake_fd_ = wake;
  {
    std::lock_guard lock(restore_mu_);
    restored_ = false;
  }
  Logger::Get().SetWriter([this](std::string_view text) { writeLog(text); });
  reader_.Go(kLogRedirectTaskName, [this] { readLoop(); });
  started_ = true;
  return Ok();
}

void CaptureState::end() {
  if (!started_) return;
  // The writers first, while the reader still drains the pipe, so that
  // none of them blocks on it; then the reader takes what is left.
  restoreStreams();
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  reader_.JoinAll();
  ::close(read_fd_);
  ::close(write_fd_);
  ::close(old_stdout_);
  ::close(wake_fd_);
  read_fd_ = write_fd_ = old_stdout_ = wake_fd_ = -1;
  started_ = false;
}

void CaptureState::take(std::string_view chunk, LogLineAssembler& lines,
                        const std::function<void(std::string_view)>& on_line) {
  // The terminal gets the bytes before the UI path looks at them.
  writeAll(old_stdout_, chunk);
  lines.Feed(chunk, on_line);
  if (!own_output_.empty() && (lines.Pending() == 0 || own_output_.size() > kMaxHeldOwnOutput)) {
    flushOwnOutput();
  }
}

void CaptureState::readLoop() {
  t_on_capture_reader = true;
  struct End {
    CaptureState* self;
    ~End() {
      t_on_capture_reader = false;
      self->flushOwnOutput();
      self->restoreStreams();
    }
  } end{this};
  LogLineAssembler lines;
  const std::function<void(std::string_view)> on_line = [this](std::string_view line) { deliver(line); };
  char buf[kReadSize];
  for (;;) {
    pollfd fds[2] = {{.fd = read_fd_, .events = POLLIN, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      // The end: the streams are back already, so what the pipe holds is
      // all there will be.
      (void)::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
      for (;;) {
        ssize_t n = ::read(read_fd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        take(std::string_view(buf, static_cast<size_t>(n)), lines, on_line);
      }
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(read_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // The write end stays open, so no read sees end of file; a failed read
    // ends the capture.
    if (n <= 0) return;
    take(std::string_view(buf, static_cast<size_t>(n)), lines, on_line);
  }
}

void CaptureState::restoreStreams() noexcept {
  std::lock_guard lock(restore_mu_);
  if (restored_) return;
  restored_ = true;
  // No flush of stdio here: into a pipe nobody reads it could block for
  // good. What it holds goes to the old output at its next flush.
  try {
    Logger::Get().SetWriter(nullptr);  // standard error: the old output below
  } catch (...) {
  }
  (void)::dup2(old_stdout_, STDERR_FILENO);
  (void)::dup2(old_stdout_, STDOUT_FILENO);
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

ProcessLogCapture::ProcessLogCapture() {
  CaptureState& state = captureState();
  std::lock_guard lock(state.startMutex());
  state.setOwned(true);
}

ProcessLogCapture::~ProcessLogCapture() {
  CaptureState& state = captureState();
  std::lock_guard lock(state.startMutex());
  state.end();
  state.setOwned(false);
}

LogSinkAttachment::~LogSinkAttachment() { captureState().detach(id_); }

std::unique_ptr<LogSinkAttachment> StartProcessLogCapture(LogLineSink sink) {
  CaptureState& capture = captureState();
  std::lock_guard lock(capture.startMutex());
  if (!capture.owned()) return nullptr;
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
