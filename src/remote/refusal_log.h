#pragma once
// Log lines about refused requests, at most one per reason per second.
//
// A refusal is decided before the caller is known, so anyone who reaches
// the port can make us write one line per request (sixteen connections
// wrote eleven megabytes in fifteen seconds). The first refusal of a reason
// is logged as it is; those that follow inside the window are counted, and
// the next line of that reason after the window ends with how many were
// left out. What is still counted when the log is destroyed is written then.
//
// Thread-safe: handler threads of one server share one RefusalLog.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qorv::remote {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalLog(Clock::duration window = std::chrono::seconds(1),
                      std::function<Clock::time_point()> now = &Clock::now);
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // One refusal: logs `line` unless a line of `reason` was logged less than
  // the window ago. A line that follows left-out ones says how many.
  void Note(std::string_view reason, std::string_view line);

 private:
  struct Reason {
    Clock::time_point logged_at;
    long left_out = 0;
    std::string last_line;
  };

  const Clock::duration window_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Reason, std::less<>> reasons_;  // guarded by mu_
};

// "<line>（另有 N 次同类记录已省略）": the line logged after N left out.
std::string WithLeftOutCount(std::string_view line, long left_out);

}  // namespace qorv::remote
