#include "downloader/request_window.h"

#include <algorithm>
#include <chrono>

#include "downloader/chunk_scheduler.h"

namespace qorv::downloader {

RequestWindow::RequestWindow(bool windowed, WindowHistory history) : windowed_(windowed), history_(history) {
  history_.size = std::clamp(history_.size, kMinWindow, kMaxWindow);
}

int64_t RequestWindow::NextEnd(int64_t cursor, int64_t end) const {
  const int64_t rest = end - cursor + 1;
  if (!windowed_ || rest <= ChunkScheduler::kMinStealRemainder) return end;
  // A steal takes at most floor(r / 2) of a rest r <= `rest` from the far
  // end, so [cursor, cursor + rest / 2) is never taken away.
  return cursor + std::min(history_.size, rest / 2) - 1;
}

void RequestWindow::Measured(Duration wait, int64_t bytes, Duration body_time) {
  if (wait <= Duration::zero() || body_time <= Duration::zero() || bytes <= 0) return;
  // The shortest wait is the round trip itself; longer ones include time
  // the server spent on other connections, which no window size saves.
  if (history_.round_trip <= Duration::zero() || wait < history_.round_trip) history_.round_trip = wait;
  const double round_trip = std::chrono::duration<double>(history_.round_trip).count();
  const double rate = static_cast<double>(bytes) / std::chrono::duration<double>(body_time).count();
  const double want = kRoundTripsPerWindow * round_trip * rate;
  history_.size = static_cast<int64_t>(
      std::clamp(want, static_cast<double>(kMinWindow), static_cast<double>(kMaxWindow)));
}

}  // namespace qorv::downloader
