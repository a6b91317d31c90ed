/*
 * Throttles log lines per reason: Note either writes a line at once or counts it under its reason,
 * and WithLeftOutCount adds that count to the next line let through, or to the last one held back
 * when the destructor flushes.
 */
#include "remote/refusal_log.h"

#include <vector>

#include <fmt/format.h>

#include "base/logger.h"

namespace qorv::remote {

std::string WithLeftOutCount(std::string_view line, long left_out) {
  if (left_out <= 0) return std::string(line);
  return fmt::format("{}（另有 {} 次同类记录已省略）", line, left_out);
}

RefusalLog::RefusalLog(Clock::duration window, std::function<Clock::time_point()> now)
    : window_(window), now_(std::move(now)) {}

RefusalLog::~RefusalLog() {
  for (auto& [key, reason] : reasons_) {
    if (reason.left_out > 0) Logger::Get().Print(WithLeftOutCount(reason.last_line, reason.left_out));
  }
}

void RefusalLog::Note(std::string_view reason, std::string_view line) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    auto it = reasons_.find(reason);
    if (it == reasons_.end()) {
      it = reasons_.emplace(std::string(reason), Reason{}).first;
    } else if (now - it->second.logged_at < window_) {
      // The window runs from the last written line and is not extended here. With one second, a
      // line at 0.0 is written, those at 0.4 and 0.9 are counted, and one at 1.0 is written with 2
      // left out.
      ++it->second.left_out;
      it->second.last_line = std::string(line);
      return;
    }
    out = WithLeftOutCount(line, it->second.left_out);
    it->second.logged_at = now;
    it->second.left_out = 0;
  }
  // Outside the lock: the logger calls its subscribers.
  Logger::Get().Print(out);
}

}  // namespace qorv::remote
