#include "network/ip_blacklist.h"

#include <mutex>


namespace qorv::network {

IPBlacklist::IPBlacklist(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : RealClock()), last_sweep_(clock_->Mono()) {}

void IPBlacklist::Add(std::string_view ip) {
  if (ip.empty()) return;
  const SteadyTime now = clock_->Mono();
  std::unique_lock lock(mu_);
  if (now - last_sweep_ >= kSweepInterval) {
    std::erase_if(items_, [now](const auto& item) { return item.second < now; });
    last_sweep_ = now;
  }
  items_.insert_or_assign(std::string(ip), now + ttl_);
}

bool IPBlacklist::IsBlacklisted(std::string_view ip) const {
  if (ip.empty()) return false;
  SteadyTime now = clock_->Mono();
  std::shared_lock lock(mu_);
  auto it = items_.find(std::string(ip));
  return it != items_.end() && now < it->second;
}

void IPBlacklist::Sweep() {
  SteadyTime now = clock_->Mono();
  std::unique_lock lock(mu_);
  std::erase_if(items_, [now](const auto& item) { return item.second < now; });
  last_sweep_ = now;
}

std::size_t IPBlacklist::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

IPBlacklist& GetBlacklist() {
  // Never destroyed: connections may still report failures during static
  // destruction.
  static IPBlacklist* const blacklist = new IPBlacklist(RealClock());
  return *blacklist;
}

}  // namespace qorv::network
