// The tracker subscription updater's run loop.

#include "manager/tracker_subscriptions.h"

#include <unordered_set>

#include "base/logger.h"

namespace qorv::manager {

TrackerSubscriptionUpdater::TrackerSubscriptionUpdater(std::string cache_path, FetchFn fetch, PublishFn publish,
                                                       const config::BTSettings& settings,
                                                       std::shared_ptr<Clock> clock)
    : cache_path_(std::move(cache_path)),
      fetch_(std::move(fetch)),
      publish_(std::move(publish)),
      clock_(clock ? std::move(clock) : RealClock()),
      enabled_(settings.TrackerSubscriptionsEnabled),
      sources_(settings.TrackerSubscriptionURLs) {
  if (auto st = loadCache(); !st) Logf("[BT Tracker] 订阅缓存不可用，将重新获取: {}", st.error());
}

void TrackerSubscriptionUpdater::Start(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  if (closed_ || started_) return;
  started_ = true;
  run_ctx_ = Context::WithCancel(ctx ? ctx : Context::Background());
  runner_ = std::thread([this, run_ctx = run_ctx_] { run(run_ctx); });
}

void TrackerSubscriptionUpdater::Configure(const config::BTSettings& settings) {
  std::unique_lock lock(mu_);
  enabled_ = settings.TrackerSubscriptionsEnabled;
  sources_ = settings.TrackerSubscriptionURLs;
  if (closed_) return;
  wake_ = true;  // a wake not yet taken absorbs this one
  if (sleep_ctx_) sleep_ctx_->Cancel();
}

std::vector<std::string> TrackerSubscriptionUpdater::Cached() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::shared_lock lock(mu_);
  for (const auto& source : sources_) {
    auto it = entries_.find(source);
    if (it == entries_.end()) continue;
    for (const auto& t : it->second.trackers) {
      if (seen.insert(t).second) out.push_back(t);
    }
  }
  return out;
}

std::vector<std::string> TrackerSubscriptionUpdater::Current() const {
  {
    std::shared_lock lock(mu_);
    if (!enabled_) return {};
  }
  return Cached();
}

void TrackerSubscriptionUpdater::Close() {
  std::call_once(close_once_, [this] {
    ContextPtr run_ctx;
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      run_ctx = run_ctx_;
    }
    if (run_ctx) run_ctx->Cancel();
    // Start cannot run any more (closed_), so runner_ is settled.
    if (runner_.joinable()) runner_.join();
  });
}

void TrackerSubscriptionUpdater::run(ContextPtr ctx) {
  Duration delay{0};  // the first refresh comes at once
  while (!ctx->Done()) {
    if (waitForWakeOr(ctx, delay)) {
      publishCurrent();
      delay = Duration{0};
      continue;
    }
    if (ctx->Done()) break;
    refresh(ctx);
    delay = kSubscriptionRefreshInterval;
  }
}

bool TrackerSubscriptionUpdater::waitForWakeOr(const ContextPtr& ctx, Duration delay) {
  ContextPtr sleep_ctx = Context::WithCancel(ctx);
  {
    std::unique_lock lock(mu_);
    if (wake_) {
      wake_ = false;
      return true;
    }
    if (delay <= Duration{0}) return false;
    sleep_ctx_ = sleep_ctx;
  }
  clock_->Sleep(sleep_ctx, delay);
  std::unique_lock lock(mu_);
  sleep_ctx_.reset();
  if (!wake_ || ctx->Done()) return false;
  wake_ = false;
  return true;
}

std::vector<TrackerSubscriptionUpdater::Outcome> TrackerSubscriptionUpdater::fetchAll(
    const ContextPtr& ctx, const std::vector<std::string>& sources) const {
  // One slot per source, filled by its own thread; taken in source order
  // once every download has ended.
  std::vector<Outcome> outcomes;
  outcomes.reserve(sources.size());
  for (const auto& s : sources) outcomes.push_back({s, Fail(ErrCanceled)});
  std::vector<std::thread> threads;
  threads.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i].trackers = fetch_(ctx, outcomes[i].source); });
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

void TrackerSubscriptionUpdater::refresh(const ContextPtr& ctx) {
  std::vector<std::string> sources;
  {
    std::shared_lock lock(mu_);
    if (!enabled_ || sources_.empty() || !fetch_) return;
    sources = sources_;
  }
  bool changed = false;
  for (auto& outcome : fetchAll(ctx, sources)) {
    std::string label = TrackerSubscriptionLogLabel(outcome.source);
    if (!outcome.trackers) {
      const Error& err = outcome.trackers.error();
      if (err.Is(ErrCanceled) || ctx->Done()) continue;  // closing: not a failure of the list
      Logf("[BT Tracker] 更新订阅失败: source={} err={}", label, err);
      continue;
    }
    auto trackers = NormalizeTrackerURLs(*outcome.trackers);
    if (trackers.empty()) {
      Logf("[BT Tracker] 订阅未返回有效 Tracker: source={}", label);
      continue;
    }
    size_t count = trackers.size();
    {
      std::unique_lock lock(mu_);
      entries_[outcome.source] = Entry{std::move(trackers), clock_->Now()};
    }
    Logf("[BT Tracker] 订阅已更新: source={} trackers={}", label, count);
    changed = true;
  }
  if (changed) {
    if (auto st = saveCache(); !st) Logf("[BT Tracker] 保存订阅缓存失败: {}", st.error());
  }
  publishCurrent();
}

void TrackerSubscriptionUpdater::publishCurrent() const {
  if (!publish_) return;
  if (auto st = publish_(Cached()); !st) Logf("[BT Tracker] 保存订阅 Tracker 失败: {}", st.error());
}

}  // namespace qorv::manager
