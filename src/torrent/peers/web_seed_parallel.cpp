/*
 * Decides whether a request can be fetched in parallel, splits it into segments and streams them
 * in order. Workers put finished segments into results_ in the order they complete; Read moves
 * them to pending_, keyed by index, and copies out the one numbered next_. Errors and Close travel
 * through the shared context, which stops the workers and wakes a waiting reader. The other two
 * bodies wrap a response to meter its bytes or to tie a release to its closing.
 */
#include "torrent/peers/web_seed_parallel.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/quote.h"

namespace qorv::torrent {

const Error ErrWebSeedParallelBodyClosed = Error::New("WebSeed 并行响应体已关闭");

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be a number: trailing characters, an empty text or a value beyond 64 bits
// give nullopt. A minus sign is accepted here, so callers check the sign.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const Error kErrClosedPipe = Error::New("io: read/write on closed pipe");

}  // namespace

std::optional<std::pair<int64_t, int64_t>> ParseWebSeedByteRange(std::string_view value) {
  value = trim(value);
  if (value.size() <= 5 || ToLowerASCII(value.substr(0, 6)) != "bytes=") return std::nullopt;
  std::string_view rest = value.substr(6);
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = rest.find('-');
  // A dash in front would be a suffix range, one at the end an open range. "bytes=0-1048575"
  // passes and gives 0 and 1048575, both inclusive.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  auto start = parseInt(rest.substr(0, dash));
  auto end = parseInt(rest.substr(dash + 1));
  if (!start || !end || *start < 0 || *end < *start) return std::nullopt;
  return std::make_pair(*start, *end);
}

std::vector<WebSeedParallelSegment> SplitWebSeedParallelExtent(int64_t start, int64_t end) {
  std::vector<WebSeedParallelSegment> out;
  if (end < start || end - start + 1 < kWebSeedMinParallelExtent) return out;
  // For 0 to 2621439 (2.5 MiB) this gives 0-1048575, 1048576-2097151 and 2097152-2621439; min cuts
  // the last one at the end.
  for (int64_t s = start; s <= end; s += kWebSeedSegmentSize) {
    out.push_back({out.size(), s, std::min(end, s + kWebSeedSegmentSize - 1)});
  }
  return out;
}

std::optional<WebSeedParallelExtent> WebSeedRequestExtent(const WebSeedSourcePool* pool, const network::Request& req,
                                                          std::string_view suffix) {
  if (!pool || !pool->ParallelEnabled()) return std::nullopt;
  auto total = pool->FileLength(suffix);
  if (!total) return std::nullopt;
  WebSeedParallelExtent e{0, *total - 1, *total};
  std::string range(trim(req.Headers.Get("Range")));
  if (!range.empty()) {
    auto r = ParseWebSeedByteRange(range);
    // A range past the end of the file is declined, not shortened, so the caller handles the
    // request without the parallel path.
    if (!r || r->second >= *total) return std::nullopt;
    e.start = r->first;
    e.end = r->second;
  }
  if (e.length() < kWebSeedMinParallelExtent || e.length() > kWebSeedMaxParallelExtent) return std::nullopt;
  return e;
}

Status ObserveWebSeedBytes(const ContextPtr& ctx, WebSeedSourcePool* pool, network::SpeedLimiter* limiter,
                           int64_t n) {
  if (n <= 0) return Ok();
  // Counted before the wait: the bytes have already arrived, even if the wait then fails.
  if (pool) pool->AddReceived(n);
  if (limiter && limiter->GetLimit() > 0) return limiter->Wait(ctx, n);
  return Ok();
}

// ---- WebSeedParallelBody ----

WebSeedParallelBody::WebSeedParallelBody(const ContextPtr& request_ctx, std::vector<WebSeedParallelSegment> segments,
                                         size_t workers, size_t start_index, WebSeedSegmentFetch fetch,
                                         WebSeedRelease release)
    : ctx_(Context::WithCancel(request_ctx ? request_ctx : Context::Background())),
      segments_(std::move(segments)),
      fetch_(std::move(fetch)),
      release_(std::move(release)) {
  workers = std::min(workers, segments_.size());
  // Must be set before the first thread starts. With 3 workers and 5 segments the workers begin on
  // 0, 1 and 2, and the queue hands out 3 and 4.
  queue_next_ = workers;
  for (size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this, i, first = start_index + i] { work(i, first); });
  }
}

WebSeedParallelBody::~WebSeedParallelBody() { (void)Close(); }

void WebSeedParallelBody::work(size_t worker, size_t first_source) {
  size_t seg = worker;
  for (;;) {
    if (ctx_->Done()) return;
    auto got = fetch_(ctx_, segments_[seg], first_source);
    // A fetch that ends after cancellation is dropped, good or bad; the reader takes the context's
    // cause instead.
    if (ctx_->Done()) return;
    if (!got) {
      // Delivered before the cancel, so the error is already queued when the reader wakes.
      // Segments finished earlier can still be read up to the first gap.
      deliver({seg, {}, got.error()});
      ctx_->CancelWithCause(got.error());
      return;
    }
    deliver({seg, std::move(*got), Error()});
    std::lock_guard lock(mu_);
    if (queue_next_ >= segments_.size()) return;
    seg = queue_next_++;
  }
}

void WebSeedParallelBody::deliver(Result_ r) {
  std::lock_guard lock(mu_);
  results_.push_back(std::move(r));
  cv_.notify_all();
}

network::ReadResult WebSeedParallelBody::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  for (;;) {
    // Once set, the error is returned by each later read of a non-empty buffer.
    if (terminal_err_) return {0, terminal_err_};
    if (have_current_) {
      if (current_pos_ < current_.size()) {
        size_t n = std::min(buf.size(), current_.size() - current_pos_);
        std::memcpy(buf.data(), current_.data() + current_pos_, n);
        current_pos_ += n;
        return {n, Error()};
      }
      have_current_ = false;
      current_.clear();
      ++next_;
      // Goes round again instead of returning zero bytes; an empty segment is passed over the same
      // way.
      continue;
    }
    if (next_ >= segments_.size()) return {0, network::ErrEOF};
    if (auto it = pending_.find(next_); it != pending_.end()) {
      Result_ r = std::move(it->second);
      pending_.erase(it);
      if (r.err) {
        terminal_err_ = r.err;
        ctx_->CancelWithCause(r.err);
        return {0, r.err};
      }
      current_ = std::move(r.data);
      current_pos_ = 0;
      have_current_ = true;
      continue;
    }
    // The callback locks mu_, so a cancellation can't slip in between the wait's test and its
    // sleep. It is registered before this thread takes mu_, and on both ways out mu_ is released
    // before the registration goes.
    auto wake = ctx_->OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty() || ctx_->Done(); });
    // Results count before cancellation: this branch is reached just when nothing is queued.
    if (results_.empty()) {
      lock.unlock();
      wake.reset();
      // Terminal like a failed segment: a worker that was already past its
      // cancellation check may still deliver, and the body must not go on
      // after it has reported an error.
      Error cause = ctx_->Cause();
      terminal_err_ = cause == ErrWebSeedParallelBodyClosed ? kErrClosedPipe : cause;
      return {0, terminal_err_};
    }
    // Takes over all queued results at once. pending_ belongs to the reader alone, so segments
    // waiting for their turn need no lock later.
    while (!results_.empty()) {
      Result_ r = std::move(results_.front());
      results_.pop_front();
      pending_.emplace(r.segment, std::move(r));
    }
  }
}

Status WebSeedParallelBody::Close() {
  std::call_once(close_once_, [this] {
    // Cancel first, or the joins could wait for whole fetches; release last, so the permit isn't
    // free while a worker still runs. A second caller waits here until the first is through.
    ctx_->CancelWithCause(ErrWebSeedParallelBodyClosed);
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    if (release_) release_();
  });
  return Ok();
}

// ---- WebSeedObservedBody ----

network::ReadResult WebSeedObservedBody::Read(std::span<char> buf) {
  network::SpeedLimiter* limiter = limiter_.get();
  const int64_t limit = limiter ? limiter->GetLimit() : 0;
  if (limit > 0) {
    size_t burst = static_cast<size_t>(network::SpeedLimiter::BurstFor(limit));
    // Keeps the wait after a single read to at most one burst of tokens.
    if (burst > 0 && buf.size() > burst) buf = buf.first(burst);
  }
  network::ReadResult r = body_->Read(buf);
  if (r.n > 0) {
    if (auto st = ObserveWebSeedBytes(ctx_, pool_.get(), limiter, static_cast<int64_t>(r.n)); !st) {
      // The bytes are already in the caller's buffer, so their count goes out together with the
      // error.
      return {r.n, st.error()};
    }
  }
  return r;
}

// ---- WebSeedReleasingBody ----

Status WebSeedReleasingBody::Close() {
  std::call_once(once_, [this] {
    // The status is kept for later calls, the destructor's included; the release runs even if
    // closing failed.
    close_status_ = body_->Close();
    if (release_) release_();
  });
  return close_status_;
}

}  // namespace qorv::torrent
