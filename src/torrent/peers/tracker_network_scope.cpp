/*
 * Keeps two tables under one lock, the contexts of running operations and the close functions of
 * tracked resources, both keyed by ids from one counter. Begin and Track add an entry and return a
 * handle whose destructor removes it. Close marks the scope closed and empties both tables in one
 * locked step, then cancels and closes outside the lock. BuildTrackerNetwork joins a scope with
 * the proxy, user agent, resolver and clock that a tracker client takes.
 */
#include "torrent/peers/tracker_network_scope.h"

#include <libtorrent/settings_pack.hpp>

#include "network/resolver.h"

namespace qorv::torrent {

const Error ErrNetClosed = Error::New("use of closed network connection");

std::shared_ptr<TrackerNetworkScope> TrackerNetworkScope::New() {
  return std::shared_ptr<TrackerNetworkScope>(new TrackerNetworkScope());
}

TrackerNetworkScope::Operation::Operation(std::shared_ptr<TrackerNetworkScope> scope, uint64_t id, ContextPtr ctx)
    : scope_(std::move(scope)), id_(id), ctx_(std::move(ctx)) {}

TrackerNetworkScope::Operation::~Operation() {
  scope_->leave(id_);
  ctx_->Cancel();  // releases the link to the parent at once
}

TrackerNetworkScope::Registration::Registration(std::shared_ptr<TrackerNetworkScope> scope, uint64_t id)
    : scope_(std::move(scope)), id_(id) {}

TrackerNetworkScope::Registration::~Registration() { scope_->untrack(id_); }

Result<std::unique_ptr<TrackerNetworkScope::Operation>> TrackerNetworkScope::Begin(const ContextPtr& parent) {
  auto ctx = Context::WithCancel(parent ? parent : Context::Background());
  std::lock_guard lock(mu_);
  // Checked under the lock that Close takes to set closed_: an operation is either in the table
  // Close empties or refused here, so none slips between.
  if (closed_) return Fail(ErrNetClosed);
  uint64_t id = next_id_++;
  operations_[id] = ctx;
  // The handle's shared pointer keeps the scope alive until the handle has left it.
  return std::unique_ptr<Operation>(new Operation(shared_from_this(), id, std::move(ctx)));
}

Result<std::unique_ptr<TrackerNetworkScope::Registration>> TrackerNetworkScope::Track(std::function<Status()> close) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrNetClosed);
  uint64_t id = next_id_++;
  closers_[id] = std::move(close);
  return std::unique_ptr<Registration>(new Registration(shared_from_this(), id));
}

void TrackerNetworkScope::leave(uint64_t id) {
  std::lock_guard lock(mu_);
  operations_.erase(id);
}

void TrackerNetworkScope::untrack(uint64_t id) {
  std::lock_guard lock(mu_);
  closers_.erase(id);
}

Status TrackerNetworkScope::Close() {
  std::call_once(close_once_, [this] {
    std::map<uint64_t, ContextPtr> ops;
    std::map<uint64_t, std::function<Status()>> closers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // After the swaps a handle's destructor erases an id that is no longer there, which does
      // nothing, and dropping a Registration no longer stops its closer.
      ops.swap(operations_);
      closers.swap(closers_);
    }
    // Runs without mu_: a cancellation or closer that ends up destroying a handle takes mu_ again
    // through leave or untrack, and would deadlock.
    for (auto& [id, ctx] : ops) ctx->CancelWithCause(ErrNetClosed);
    std::vector<Error> errs;
    for (auto& [id, close] : closers) {
      if (auto st = close(); !st) errs.push_back(st.error());
    }
    close_err_ = Error::Join(std::move(errs));
  });
  if (close_err_) return Fail(close_err_);
  return Ok();
}

bool TrackerNetworkScope::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t TrackerNetworkScope::Operations() const {
  std::lock_guard lock(mu_);
  return operations_.size();
}

size_t TrackerNetworkScope::Registrations() const {
  std::lock_guard lock(mu_);
  return closers_.size();
}

std::string DefaultTrackerUserAgent() {
  return lt::default_settings().get_str(lt::settings_pack::user_agent);
}

Result<TrackerNetwork> BuildTrackerNetwork(std::shared_ptr<TrackerNetworkScope> scope,
                                           const std::optional<SOCKS5ProxyConfig>& proxy) {
  TrackerNetwork net;
  net.scope = std::move(scope);
  if (proxy) {
    auto p = NewSOCKS5Proxy(proxy);
    if (!p) return Fail(p.error());
    net.proxy = std::move(*p);
  }
  net.user_agent = DefaultTrackerUserAgent();
  net.resolver = network::NewStubResolver();
  net.clock = RealClock();
  return net;
}

}  // namespace qorv::torrent
