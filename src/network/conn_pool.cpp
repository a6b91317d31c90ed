#include "network/conn_pool.h"

namespace qorv::network::detail {

ConnPool::ConnPool(PoolLimits limits) : limits_(limits) {}

ConnPool::~ConnPool() { CloseIdle(); }

void ConnPool::evictLocked(std::vector<std::unique_ptr<AsioConn>>& out) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    auto& h = it->second;
    while (!h.idle.empty() && now - h.idle.front().since >= limits_.idle_timeout) {
      out.push_back(std::move(h.idle.front().conn));
      h.idle.pop_front();
      --h.open;
      --idle_total_;
    }
    if (h.open == 0 && h.idle.empty()) it = hosts_.erase(it);
    else ++it;
  }
  while (idle_total_ > limits_.max_idle) {
    Host* oldest = nullptr;
    for (auto& [key, h] : hosts_) {
      if (!h.idle.empty() && (!oldest || h.idle.front().since < oldest->idle.front().since)) oldest = &h;
    }
    if (!oldest) break;
    out.push_back(std::move(oldest->idle.front().conn));
    oldest->idle.pop_front();
    --oldest->open;
    --idle_total_;
  }
}

Result<ConnPool::Lease> ConnPool::Acquire(const ContextPtr& ctx, const std::string& key, const DialFunc& dial) {
  for (;;) {
    std::vector<std::unique_ptr<AsioConn>> dead;
    std::unique_ptr<AsioConn> candidate;
    bool may_dial = false;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        evictLocked(dead);
        Host& h = hosts_[key];
        if (!h.idle.empty()) {
          // The most recently used one: the least likely to have been
          // closed by the server.
          candidate = std::move(h.idle.back().conn);
          h.idle.pop_back();
          --idle_total_;
          break;
        }
        if (h.open < limits_.max_per_host) {
          ++h.open;
          may_dial = true;
          break;
        }
        if (ctx) {
          cv_.wait(lock, ctx->Token(), [&] {
            auto it = hosts_.find(key);
            return it == hosts_.end() || !it->second.idle.empty() || it->second.open < limits_.max_per_host;
          });
          if (ctx->Done()) return Fail(Wrapf("waiting for a connection: {}", ctx->Err()));
        } else {
          cv_.wait(lock);
        }
      }
    }
    dead.clear();  // closes them outside the lock
    if (candidate) {
      if (!candidate->PeerGone()) return Lease{std::move(candidate), true};
      Release(key, std::move(candidate), false);
      continue;
    }
    if (may_dial) {
      auto conn = dial();
      if (!conn) {
        Release(key, nullptr, false);
        return Fail(conn.error());
      }
      return Lease{std::move(*conn), false};
    }
  }
}

void ConnPool::Release(const std::string& key, std::unique_ptr<AsioConn> conn, bool reusable) {
  std::vector<std::unique_ptr<AsioConn>> dead;
  {
    std::lock_guard lock(mu_);
    Host& h = hosts_[key];
    if (reusable && conn && !conn->Broken() && static_cast<int>(h.idle.size()) < limits_.max_idle_per_host) {
      h.idle.push_back({std::move(conn), std::chrono::steady_clock::now()});
      ++idle_total_;
    } else {
      --h.open;
      if (conn) dead.push_back(std::move(conn));
    }
    evictLocked(dead);
  }
  cv_.notify_all();
  // `dead` closes its connections here, outside the lock.
}

void ConnPool::CloseIdle() {
  std::vector<std::unique_ptr<AsioConn>> dead;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, h] : hosts_) {
      for (auto& ic : h.idle) dead.push_back(std::move(ic.conn));
      h.open -= static_cast<int>(h.idle.size());
      idle_total_ -= static_cast<int>(h.idle.size());
      h.idle.clear();
    }
  }
  cv_.notify_all();
}

int ConnPool::Open(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  return it == hosts_.end() ? 0 : it->second.open;
}

int ConnPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_total_;
}

}  // namespace qorv::network::detail
