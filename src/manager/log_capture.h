#pragma once
// Log capture: everything the process writes to its standard output, its
// standard error and the process logger passes through one pipe. A reader
// thread ("日志重定向") copies each chunk it reads, unchanged, to the
// standard output the process had before, and hands every complete line to
// the attached sink (the manager turns them into app_log events).
//
// Process-wide by design, and owned by the program's start-up: main holds
// the one ProcessLogCapture around everything that may capture (the
// desktop application and its manager). The capture itself starts on the
// first StartProcessLogCapture; it ends when that object is destroyed (the
// streams and the logger go back to the old standard output, the pipe is
// drained and the reader joined), or earlier when a read of the pipe fails
// or a sink throws, which puts the streams back the same way. Lines logged
// on the reader's own thread (the panic line of a failing sink) go to the
// old standard output only, at the next line boundary of the copy, and
// never into the pipe: they cannot come round again as captured lines.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::manager {

// Receives one captured line without its "\n"; called on the reader thread.
using LogLineSink = std::function<void(std::string_view line)>;

// Cuts a byte stream into lines, whatever the read boundaries: a line that
// arrives over several reads comes out whole. Owned by one thread.
class LogLineAssembler {
 public:
  // A line longer than this without a "\n" goes out in segments of at most
  // this size, each cut before a UTF-8 character, so one writer that never
  // ends its line cannot grow the carry without bound.
  static constexpr size_t kMaxPendingLine = 64 * 1024;

  // Calls on_line for every line that `bytes` completes and keeps the
  // unterminated rest for the next call.
  void Feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line);
  // Bytes of an unterminated line carried to the next Feed.
  size_t Pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

// The UI text of one captured line: trimmed, then without the logger's
// "YYYY/MM/DD HH:MM:SS " (or a date-only "YYYY/MM/DD ") prefix. None for a
// blank line, and for a line containing "[DEBUG]" while `log_level` is
// exactly "info". URL passwords are masked (MaskURLPasswordsInText).
std::optional<std::string> appLogText(std::string_view line, std::string_view log_level);

// The process's log capture and its reader thread. At most one exists at
// a time; a process without one captures nothing. Its constructor starts
// nothing; its destructor ends a capture that started, and runs after every
// user of the capture has stopped (the attachments may outlive it: theirs
// then is a no-op).
class ProcessLogCapture {
 public:
  ProcessLogCapture();
  ~ProcessLogCapture();
  ProcessLogCapture(const ProcessLogCapture&) = delete;
  ProcessLogCapture& operator=(const ProcessLogCapture&) = delete;
};

// Detaches its sink when destroyed; a line being delivered to it at that
// moment is awaited first, so the sink may use its owner's state.
class LogSinkAttachment {
 public:
  explicit LogSinkAttachment(uint64_t id) : id_(id) {}
  ~LogSinkAttachment();
  LogSinkAttachment(const LogSinkAttachment&) = delete;
  LogSinkAttachment& operator=(const LogSinkAttachment&) = delete;

 private:
  uint64_t id_;
};

// Starts the process's capture unless it runs already and attaches `sink`
// in place of any earlier one; the first start then logs "[Manager]
// 系统标准输出捕获已启动" through the pipe. Null when the process holds no
// ProcessLogCapture (nothing changes, nothing is logged) or when the
// capture cannot start (no pipe, no copy of the standard output): the
// streams and the logger stay as they were and one line on the unchanged
// standard error says why.
std::unique_ptr<LogSinkAttachment> StartProcessLogCapture(LogLineSink sink);

}  // namespace qorv::manager
