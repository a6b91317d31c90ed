#include "torrent/engine/byte_rate_sampler.h"

namespace qorv::torrent {

double ByteRateSampler::Sample(int64_t total, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!points_.empty() && (total < points_.back().total || now < points_.back().at)) points_.clear();
  points_.push_back({now, total});
  // Keep the newest sample at or before the window's start as the base.
  while (points_.size() > 2 && points_[1].at <= now - window_) points_.pop_front();
  const Point& base = points_.front();
  const double seconds = std::chrono::duration<double>(now - base.at).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(total - base.total) / seconds;
}

}  // namespace qorv::torrent
