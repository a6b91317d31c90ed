#pragma once
// The process logger.
//
// Line-oriented: every line starts with a bracketed component prefix chosen
// by the caller ("[Settings] ...", "[DEBUG][Dial] ..."). Lines go to the
// output (standard error by default, with a "YYYY/MM/DD HH:MM:SS " time
// stamp) and to every subscriber. Thread-safe; subscribers are called
// without the logger's lock held, and a line logged from inside a
// subscriber reaches the output but no subscriber (no feedback loops).
// Never pass secrets (tokens, passwords, cookies, Authorization values);
// as a last guard every line has the passwords of the URLs in it masked
// (MaskURLPasswordsInText), on the output and for the subscribers alike.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qorv {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  static Logger& Get();

  // Writes one line (a trailing newline is added when missing), URL
  // passwords masked.
  void Print(std::string_view line);

  // "[DEBUG]" lines are written only while debug is on.
  void SetDebug(bool on);
  bool DebugEnabled() const;

  // Subscribers receive each line without time stamp or newline.
  int Subscribe(Sink sink);
  void Unsubscribe(int id);

  // Redirects the output; an empty writer restores standard error. Used by
  // tests and by the log capture.
  void SetWriter(std::function<void(std::string_view text)> writer);

 private:
  Logger() = default;
  struct Sub {
    int id;
    std::shared_ptr<Sink> sink;
  };
  mutable std::mutex mu_;
  std::vector<Sub> subs_;
  int next_id_ = 1;
  bool debug_ = false;
  std::function<void(std::string_view)> writer_;
};

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Logger::Get().Print(fmt::format(format, std::forward<Args>(args)...));
}

// Formats and logs only when debug logging is on.
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (Logger::Get().DebugEnabled()) Logger::Get().Print(fmt::format(format, std::forward<Args>(args)...));
}

// Collects log lines for the lifetime of the object (tests).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view fragment) const;
  void Clear();

 private:
  int id_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qorv
