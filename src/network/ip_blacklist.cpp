#include "network/ip_blacklist.h"

#include <mutex>

#include "base/gosafe.h"

namespace qorv::network {

IPBlacklist::IPBlacklist(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : RealClock()) {}

void IPBlacklist::Add(std::string_view ip) {
  if (ip.empty()) return;
  SteadyTime expiry = clock_->Mono() + ttl_;
  std::unique_lock lock(mu_);
  items_.insert_or_assign(std::string(ip), expiry);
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
}

std::size_t IPBlacklist::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

IPBlacklist& GetBlacklist() {
  // Never destroyed: the sweep thread runs until the process ends and must
  // not outlive the object it sweeps.
  static IPBlacklist* const blacklist = [] {
    auto* list = new IPBlacklist(RealClock());
    GoSafe("ip blacklist sweep", [list] {
      for (;;) {
        RealClock()->Sleep(nullptr, IPBlacklist::kSweepInterval);
        list->Sweep();
      }
    });
    return list;
  }();
  return *blacklist;
}

}  // namespace qorv::network
