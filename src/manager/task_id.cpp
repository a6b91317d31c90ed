#include "manager/task_id.h"

#include <charconv>

namespace qorv::manager {

TaskIDGenerator::TaskIDGenerator(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : RealClock()) {}

std::string TaskIDGenerator::Next() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    clock_->Now().time_since_epoch())
                    .count();
  std::lock_guard lock(mu_);
  last_ = now > last_ ? now : last_ + 1;
  return std::to_string(last_);
}

void TaskIDGenerator::Observe(std::string_view id) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || end != id.data() + id.size()) return;
  std::lock_guard lock(mu_);
  if (value > last_) last_ = value;
}

}  // namespace qorv::manager
