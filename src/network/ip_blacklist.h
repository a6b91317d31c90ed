#pragma once
// Temporary process-wide IP blacklist.
//
// IPBlacklist remembers IPs (as dialled, without port) that recently failed to
// connect or to answer, each for 30 s after its latest failure, so dialling
// prefers other candidates for a while. It is shared by every task, worker and
// probe: Add and the sweep take the write lock, IsBlacklisted the read lock,
// and every method is safe from any thread.
//
// GetBlacklist() gives the one process-wide instance, created on the first
// call, which starts a background sweep (every 10 s) that drops expired
// entries. Tests build their own instance with a FakeClock and call Sweep()
// themselves instead of waiting for the background task.

#include <chrono>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace qorv::network {

class IPBlacklist {
 public:
  // How long an IP stays listed after its latest Add.
  static constexpr std::chrono::seconds kTTL{30};
  // How often expired entries are swept out: by the first Add once this
  // much time has passed since the last sweep (a list is only added to
  // there, so no thread of its own is needed to bound it).
  static constexpr std::chrono::seconds kSweepInterval{10};

  // An empty list reading time from `clock` (the real clock when null).
  // Starts no background task.
  explicit IPBlacklist(std::shared_ptr<Clock> clock = nullptr);

  IPBlacklist(const IPBlacklist&) = delete;
  IPBlacklist& operator=(const IPBlacklist&) = delete;

  // Lists `ip` until now + kTTL; an IP already listed gets its expiry moved
  // to now + kTTL. An empty text is ignored. Sweeps first when the last
  // sweep is kSweepInterval old.
  void Add(std::string_view ip);
  // True while `ip` is listed and its expiry has not passed.
  bool IsBlacklisted(std::string_view ip) const;

  // Drops every entry whose expiry lies before now (removeOldItems).
  void Sweep();
  // Entries currently in the map, expired ones not yet swept included.
  std::size_t Size() const;

 private:
  std::shared_ptr<Clock> clock_;  // set at construction
  std::chrono::nanoseconds ttl_ = kTTL;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SteadyTime> items_;  // guarded by mu_
  SteadyTime last_sweep_{};                             // guarded by mu_
};

// The process-wide blacklist, created on the first call.
IPBlacklist& GetBlacklist();

}  // namespace qorv::network
