/*
 * Keeps each torrent's connection limit moving with its established connections, which bounds the
 * attempts it can have open. HalfOpenLimitExtension makes one plugin per torrent; the plugin joins
 * the shared budget, records its connections, and on each tick feeds their counts and its
 * allowance into HalfOpenConnectionLimit. The result goes to libtorrent only when it changed.
 */
#include "torrent/engine/half_open_limit.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include <libtorrent/peer_connection_handle.hpp>

namespace qorv::torrent {

int HalfOpenConnectionLimit(int connections, int half_open, int allowance, int max_peers) {
  const int established = std::max(0, connections - half_open);
  // The sum is 64-bit because an unlimited allowance is INT_MAX. With 50 connections, 10 of them
  // half-open, and an allowance of 20, the limit is 40 + 20 = 60.
  int64_t limit = int64_t{established} + std::max(0, allowance);
  if (max_peers > 0) limit = std::min<int64_t>(limit, max_peers);
  // Applied after the cap, so existing connections win: 50 connections under a cap of 45 give 50.
  limit = std::max<int64_t>(limit, connections);
  return static_cast<int>(std::clamp<int64_t>(limit, 1, INT_MAX));
}

HalfOpenBudget::HalfOpenBudget(int per_task, int per_client, int max_peers)
    : per_task_(per_task), per_client_(per_client), max_peers_(max_peers) {}

std::shared_ptr<void> HalfOpenBudget::Join(const void* client) {
  {
    std::lock_guard lock(mu_);
    ++torrents_[client];
  }
  // A shared_ptr built from null with a deleter still runs it when the last copy goes. The deleter
  // holds a plain pointer to the budget, so the budget must outlive the token.
  return std::shared_ptr<void>(nullptr, [self = this, client](void*) {
    std::lock_guard lock(self->mu_);
    if (auto it = self->torrents_.find(client); it != self->torrents_.end() && --it->second <= 0) {
      self->torrents_.erase(it);
    }
  });
}

int HalfOpenBudget::Allowance(const void* client) const {
  int allowance = per_task_ > 0 ? per_task_ : INT_MAX;
  if (per_client_ > 0) {
    int n = 1;
    {
      std::lock_guard lock(mu_);
      if (auto it = torrents_.find(client); it != torrents_.end()) n = std::max(1, it->second);
    }
    // A per-client limit of 50 over 8 torrents gives 6 each; over 100 torrents the division gives
    // 0, which is raised to 1.
    allowance = std::min(allowance, std::max(1, per_client_ / n));
  }
  return allowance;
}

namespace {

class HalfOpenLimitPlugin final : public lt::torrent_plugin {
 public:
  HalfOpenLimitPlugin(lt::torrent_handle handle, std::shared_ptr<HalfOpenBudget> budget, const void* client)
      : handle_(std::move(handle)), budget_(std::move(budget)), client_(client), member_(budget_->Join(client)) {}

  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    connections_.push_back(pc);
    return nullptr;
  }

  void tick() override {
    std::erase_if(connections_, [](const lt::peer_connection_handle& pc) {
      return !pc.native_handle() || pc.is_disconnecting();
    });
    const int total = static_cast<int>(connections_.size());
    const int half_open = static_cast<int>(
        std::ranges::count_if(connections_, [](const lt::peer_connection_handle& pc) { return pc.is_connecting(); }));
    const int limit = HalfOpenConnectionLimit(total, half_open, budget_->Allowance(client_), budget_->MaxPeers());
    if (limit == applied_) return;
    // Stored before the call, so a call that throws is not repeated until the computed limit
    // changes.
    applied_ = limit;
    try {
      handle_.set_max_connections(limit);  // on this thread: applied at once
    } catch (const std::exception&) {
      // the torrent is going away
    }
  }

 private:
  lt::torrent_handle handle_;
  const std::shared_ptr<HalfOpenBudget> budget_;
  const void* const client_;
  // Declared after budget_ so that it is created from it and destroyed before it; the token's
  // deleter still uses the budget.
  const std::shared_ptr<void> member_;
  std::vector<lt::peer_connection_handle> connections_;
  // Computed limits are at least 1, so the first tick applies its own.
  int applied_ = -1;
};

}  // namespace

TorrentExtension HalfOpenLimitExtension(std::shared_ptr<HalfOpenBudget> budget, const void* client) {
  return [budget = std::move(budget), client](const lt::torrent_handle& handle,
                                              lt::client_data_t) -> std::shared_ptr<lt::torrent_plugin> {
    return std::make_shared<HalfOpenLimitPlugin>(handle, budget, client);
  };
}

}  // namespace qorv::torrent
