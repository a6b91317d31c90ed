/*
 * Holds a task's web-seed sources behind one logical URL. New filters the sources; a request's URL
 * is cut to a suffix by LogicalSuffix, which then finds the file's length and builds the request
 * to a chosen source. NextIndex and TryOrder spread the load, while RecordServed and StrikeServed
 * remember who delivered which bytes, so sources of bad data move back in the order. Transfers are
 * bounded by WebSeedSlots.
 */
#include "torrent/peers/web_seed_pool.h"

#include <algorithm>
#include <numeric>

#include <libtorrent/torrent_info.hpp>

#include "base/cancel_wake.h"
#include "base/quote.h"
#include "torrent/peers/detail/tracker_hop_guard.h"

namespace qorv::torrent {

namespace {

bool isLocalScope(std::optional<detail::AddressScope> s) {
  return s && *s != detail::AddressScope::kGlobal;
}

// The text before the first "?" or "#".
std::string_view cutQuery(std::string_view s) {
  size_t cut = s.find_first_of("?#");
  return cut == std::string_view::npos ? s : s.substr(0, cut);
}

}  // namespace

Result<int> NormalizeWebSeedConnectionLimit(int limit) {
  // Zero means unset and gives one connection; negative values and those above the maximum are
  // errors, not clamped.
  if (limit == 0) return 1;
  if (limit < 1 || limit > kMaxWebSeedSources) {
    return Fail(Errorf("WebSeed 每任务连接数必须在 1 到 {} 之间", kMaxWebSeedSources));
  }
  return limit;
}

WebSeedRelease OnceRelease(std::function<void()> fn) {
  // Copies of a std::function must share the flag, hence the shared pointer; otherwise each copy
  // could run fn once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true) && fn) fn();
  };
}

WebSeedSlots::WebSeedSlots(int permits) : capacity_(std::max(permits, 0)), available_(capacity_) {}

Result<WebSeedRelease> WebSeedSlots::Acquire(const ContextPtr& ctx) {
  // Zero permits means no bound: the caller gets a release that does nothing.
  if (capacity_ == 0) return WebSeedRelease([] {});
  Context::Registration wake = WakeOnCancel(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return available_ > 0 || (ctx && ctx->Done()); });
  // No permit after the wait means the context ended, so ctx is not null here. If a permit is free
  // it is granted even under an ended context.
  if (available_ == 0) {
    lock.unlock();
    wake.reset();
    return Fail(ctx->Cause());
  }
  --available_;
  lock.unlock();
  wake.reset();
  // The release points at this object, so the slots must outlive it.
  return OnceRelease([this] { give(); });
}

void WebSeedSlots::give() {
  std::lock_guard lock(mu_);
  ++available_;
  // One permit, one waiter. A waiter whose context has ended still takes the permit when woken, so
  // the wake-up isn't lost on it.
  cv_.notify_one();
}

int WebSeedSlots::Available() const {
  std::lock_guard lock(mu_);
  return available_;
}

Result<network::Request> WebSeedSource::Request(const network::Request& in, std::string_view suffix) const {
  // The suffix is appended as it stands, so it must already be percent-encoded; a source that is a
  // single file ignores it.
  std::string target = directory ? base + std::string(suffix) : base;
  auto url = network::ParseURL(target);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Hostname().empty()) {
    return Fail(Errorf("WebSeed 地址无效: {}", Quote(target)));
  }
  network::Request out = in;
  out.Url = std::move(*url);
  // The incoming Host header belongs to the logical URL, not to this source.
  out.Headers.Del("Host");
  return out;
}

WebSeedSourcePool::WebSeedSourcePool(std::vector<WebSeedSource> sources)
    : sources_(std::move(sources)), transfer_slots_(static_cast<int>(sources_.size())),
      strikes_(sources_.size(), 0) {
  // A folder source is preferred because its URL can address several files by suffix. Needs at
  // least one source, which New ensures.
  auto folder = std::ranges::find_if(sources_, [](const WebSeedSource& s) { return s.directory; });
  const WebSeedSource& logical = folder != sources_.end() ? *folder : sources_.front();
  logical_base_ = logical.base;
  logical_directory_ = logical.directory;
}

std::shared_ptr<WebSeedSourcePool> WebSeedSourcePool::New(const std::vector<std::string>& urls, int limit,
                                                          bool multi_file) {
  if (limit <= 0 || urls.empty()) return nullptr;
  limit = std::min(limit, kMaxWebSeedSources);
  std::vector<WebSeedSource> sources;
  for (const std::string& u : urls) {
    // The limit counts sources kept, not URLs seen: with limit 2 and a first URL that is skipped,
    // the second and third are used.
    if (static_cast<int>(sources.size()) >= limit) break;
    WebSeedSource s{u, u.ends_with('/')};
    // Without a trailing slash there is no folder to append a file's path to.
    if (multi_file && !s.directory) continue;
    auto parsed = network::ParseURL(u);
    if (!parsed) continue;
    // The hop guard would refuse such a source at request time anyway. A host whose scope isn't
    // known from its text passes here.
    if (!parsed->RawQuery.empty() && isLocalScope(detail::ClassifyTrackerHost(parsed->Hostname(), false))) continue;
    sources.push_back(std::move(s));
  }
  if (sources.empty()) return nullptr;
  return std::shared_ptr<WebSeedSourcePool>(new WebSeedSourcePool(std::move(sources)));
}

void WebSeedSourcePool::SetLogicalBase(std::string base, bool directory) {
  logical_base_ = std::move(base);
  logical_directory_ = directory;
}

// An empty string is a match (the logical URL itself); nullopt means the URL isn't under this
// pool.
std::optional<std::string> WebSeedSourcePool::LogicalSuffix(std::string_view url_text) const {
  if (logical_directory_) {
    if (!url_text.starts_with(logical_base_)) return std::nullopt;
    return std::string(url_text.substr(logical_base_.size()));
  }
  if (url_text != logical_base_) return std::nullopt;
  return std::string();
}

void WebSeedSourcePool::SetInfo(const libtorrent::torrent_info& info) {
  const libtorrent::file_storage& fs = info.orig_files();
  for (libtorrent::file_index_t i : fs.file_range()) {
    if (fs.pad_file_at(i)) continue;
    // Keys depend on logical_directory_, so SetLogicalBase has to come before this call, or
    // lookups would use the other form.
    std::string key = logical_directory_ ? fs.file_path(i) : std::string();
    file_lengths_[key] = fs.file_size(i);
  }
}

std::string WebSeedSourcePool::FileKey(std::string_view suffix) const {
  // Cut before decoding, so an encoded question mark stays part of the name: "a%3Fb?x=1" becomes
  // "a?b".
  std::string_view raw = cutQuery(suffix);
  auto decoded = network::PercentDecode(raw);
  return decoded ? *decoded : std::string(raw);
}

std::optional<int64_t> WebSeedSourcePool::FileLength(std::string_view suffix) const {
  auto it = file_lengths_.find(FileKey(suffix));
  // Unknown and empty files look alike to callers, which rules both out for parallel fetching.
  if (it == file_lengths_.end() || it->second <= 0) return std::nullopt;
  return it->second;
}

std::vector<std::string> WebSeedSourcePool::ActiveURLs() const {
  std::vector<std::string> out;
  for (const auto& s : sources_) out.push_back(s.base);
  return out;
}

size_t WebSeedSourcePool::NextIndex() { return static_cast<size_t>(next_.fetch_add(1) % sources_.size()); }

std::vector<size_t> WebSeedSourcePool::TryOrder(size_t start) const {
  const size_t n = sources_.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = (start + i) % n;
  std::lock_guard lock(served_mu_);
  // Stable, so sources with equal strikes keep the rotation: start 2 of 3 gives 2, 0, 1, and one
  // strike on source 2 makes it 0, 1, 2.
  std::ranges::stable_sort(order, {}, [&](size_t s) { return strikes_[s]; });
  return order;
}

void WebSeedSourcePool::RecordServed(size_t source, const std::string& key, int64_t start, int64_t end) {
  if (source >= sources_.size() || end < start) return;
  std::lock_guard lock(served_mu_);
  // Bounds the memory used; bytes of a dropped record can no longer be traced to their source.
  if (served_.size() >= kMaxServedRecords) served_.pop_front();
  served_.push_back(Served{source, key, start, end});
}

std::vector<size_t> WebSeedSourcePool::StrikeServed(const std::string& key, int64_t start, int64_t end) {
  std::vector<size_t> struck;
  std::lock_guard lock(served_mu_);
  // The newest delivery of each byte is the one the engine hashed; older
  // ones of the same bytes were replaced and are not to blame.
  std::vector<std::pair<int64_t, int64_t>> covered;
  // Tells whether part of a-b lies outside the covered ranges, by moving a past each range in
  // sorted order until a gap shows or b is passed.
  auto uncovered = [&](int64_t a, int64_t b) {
    std::ranges::sort(covered);
    for (auto [c0, c1] : covered) {
      if (c0 > a) return true;
      if (c1 >= a) a = c1 + 1;
      if (a > b) return false;
    }
    return a <= b;
  };
  // Newest first. If source 0 served 0-99 and source 1 later 50-99, a failure of 0-99 strikes
  // both, a failure of 50-99 just source 1.
  for (auto it = served_.rbegin(); it != served_.rend(); ++it) {
    if (it->key != key || it->end < start || it->start > end) continue;
    int64_t a = std::max(start, it->start), b = std::min(end, it->end);
    if (!uncovered(a, b)) continue;
    covered.emplace_back(a, b);
    if (std::ranges::find(struck, it->source) == struck.end()) struck.push_back(it->source);
  }
  // One strike per source and call, however many records matched. The records stay, so another
  // call for the same range strikes again.
  for (size_t s : struck) ++strikes_[s];
  return struck;
}

int WebSeedSourcePool::Strikes(size_t source) const {
  std::lock_guard lock(served_mu_);
  return source < strikes_.size() ? strikes_[source] : 0;
}

}  // namespace qorv::torrent
