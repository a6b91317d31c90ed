#include "base/logger.h"

#include <unistd.h>

#include <ctime>
#include <thread>

#include "base/quote.h"

namespace qorv {

namespace {
thread_local bool in_subscriber = false;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}
}  // namespace

Logger& Logger::Get() {
  // Never destroyed: threads log during exit. Debug lines are on from the
  // start: the process log always gets them, and `log_level` decides only
  // what the window's log view shows. Tests may turn them off.
  static Logger* logger = [] {
    auto* l = new Logger();
    l->debug_ = true;
    return l;
  }();
  return *logger;
}

void Logger::Print(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  // No line leaves with a URL password in it, whoever formatted the URL:
  // the lines reach the terminal, the UI's log drawer and its copy button.
  const std::string masked = MaskURLPasswordsInText(raw);
  const std::string_view line = masked;
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lock(mu_);
    std::string text = timestamp();
    text.append(line);
    text += '\n';
    if (writer_) {
      writer_(text);
    } else {
      writeAll(STDERR_FILENO, text);
    }
    if (!in_subscriber) {
      for (auto& s : subs_) sinks.push_back(s.sink);
    }
  }
  if (sinks.empty()) return;
  in_subscriber = true;
  for (auto& s : sinks) {
    try {
      (*s)(line);
    } catch (...) {
      // A failing subscriber must not take the logging thread down.
    }
  }
  in_subscriber = false;
}

void Logger::SetDebug(bool on) {
  std::lock_guard lock(mu_);
  debug_ = on;
}

bool Logger::DebugEnabled() const {
  std::lock_guard lock(mu_);
  return debug_;
}

int Logger::Subscribe(Sink sink) {
  std::lock_guard lock(mu_);
  int id = next_id_++;
  subs_.push_back({id, std::make_shared<Sink>(std::move(sink))});
  return id;
}

void Logger::Unsubscribe(int id) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(mu_);
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if (it->id == id) {
        sink = std::move(it->sink);
        subs_.erase(it);
        break;
      }
    }
  }
  // Wait until no other thread is still inside this sink, so its owner may
  // be destroyed right after Unsubscribe returns.
  while (sink && !in_subscriber && sink.use_count() > 1) std::this_thread::yield();
}

void Logger::SetWriter(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

LogCapture::LogCapture() {
  id_ = Logger::Get().Subscribe([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { Logger::Get().Unsubscribe(id_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view fragment) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace qorv
