#pragma once
// Parallel web-seed fetching: a large range the engine asks of a task with
// two or more sources is split into 1 MiB segments fetched from several
// sources at once (each with FetchHTTPRange, so each segment is exactly
// its bytes or a failure), and handed back as one "206 Partial Content"
// whose body gives the bytes strictly in order. Extents are 2 to 64 MiB
// and a task runs one at a time, so segments parked in memory stay within
// 64 MiB per task. Also the observed body, which counts what the engine
// reads of every other web-seed response into the pool and holds it to
// the download rate.
//
// Threads: one worker thread per used source (at most 8) per extent, each
// holding a transfer permit only while it fetches; the body is read by one
// reader at a time; Close may run on another thread and waits for the
// workers, not for the reader.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "network/http_client.h"
#include "network/speed_limiter.h"
#include "torrent/peers/web_seed_pool.h"

namespace qorv::torrent {

inline constexpr int64_t kWebSeedSegmentSize = 1 << 20;           // 1 MiB
inline constexpr int64_t kWebSeedMinParallelExtent = 2 << 20;     // 2 MiB
inline constexpr int64_t kWebSeedMaxParallelExtent = 64 << 20;    // 64 MiB

// The cause Close cancels a parallel body with.
extern const Error ErrWebSeedParallelBodyClosed;  // "WebSeed 并行响应体已关闭"

struct WebSeedParallelExtent {
  int64_t start = 0, end = 0, total = 0;  // inclusive offsets in one file of `total` bytes
  int64_t length() const { return end - start + 1; }
};

struct WebSeedParallelSegment {
  size_t index = 0;
  int64_t start = 0, end = 0;  // inclusive
  bool operator==(const WebSeedParallelSegment&) const = default;
};

// "bytes=START-END" (letter case ignored, trimmed); nothing else parses:
// no suffix range, open range or list.
std::optional<std::pair<int64_t, int64_t>> ParseWebSeedByteRange(std::string_view value);
// 1 MiB segments from the start, the last one shorter; none below 2 MiB.
std::vector<WebSeedParallelSegment> SplitWebSeedParallelExtent(int64_t start, int64_t end);
// The extent of a request under the pool's logical URL, when it may be
// fetched in parallel: a pool with two sources, a known file, a single
// closed range (or none: the whole file) inside it, 2 to 64 MiB long.
std::optional<WebSeedParallelExtent> WebSeedRequestExtent(const WebSeedSourcePool* pool,
                                                          const network::Request& req, std::string_view suffix);

// Adds n to the pool's received bytes, then waits for n tokens of the
// limiter (absent or unlimited: no wait).
Status ObserveWebSeedBytes(const ContextPtr& ctx, WebSeedSourcePool* pool, network::SpeedLimiter* limiter, int64_t n);

// How one segment is fetched: from the source with the given index, the
// segment's exact bytes, or an error.
using WebSeedSegmentFetch = std::function<Result<std::vector<char>>(const ContextPtr& ctx,
                                                                    const WebSeedParallelSegment& seg,
                                                                    size_t first_source)>;

// The body of a parallel extent: starts its workers at construction and
// gives the segments in order. A failed segment ends the extent: no byte
// of it or after it is given, and the read that reaches it fails with its
// error. Close (once) cancels the workers, waits for them and gives back
// the parallel permit.
class WebSeedParallelBody final : public network::BodyReader {
 public:
  WebSeedParallelBody(const ContextPtr& request_ctx, std::vector<WebSeedParallelSegment> segments, size_t workers,
                      size_t start_index, WebSeedSegmentFetch fetch, WebSeedRelease release);
  ~WebSeedParallelBody() override;

  network::ReadResult Read(std::span<char> buf) override;
  Status Close() override;

 private:
  struct Result_ {
    size_t segment;
    std::vector<char> data;
    Error err;
  };
  void work(size_t worker, size_t first_source);
  void deliver(Result_ r);

  // ---- Set at construction. ----
  ContextPtr ctx_;  // child of the engine request's context
  std::vector<WebSeedParallelSegment> segments_;
  WebSeedSegmentFetch fetch_;
  WebSeedRelease release_;

  // ---- Shared with the workers. ----
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result_> results_;  // guarded by mu_; room for every segment
  size_t queue_next_ = 0;        // guarded by mu_: the next queued segment to hand out
  std::vector<std::thread> workers_;

  // ---- The reader's. ----
  std::map<size_t, Result_> pending_;
  size_t next_ = 0;
  std::vector<char> current_;
  size_t current_pos_ = 0;
  bool have_current_ = false;
  Error terminal_err_;

  std::once_flag close_once_;
};

// Counts and rate-limits what the engine reads of a response from one
// source: a read takes at most one burst of a limited rate.
class WebSeedObservedBody final : public network::BodyReader {
 public:
  WebSeedObservedBody(ContextPtr ctx, std::unique_ptr<network::BodyReader> body,
                      std::shared_ptr<network::SpeedLimiter> limiter, std::shared_ptr<WebSeedSourcePool> pool)
      : ctx_(std::move(ctx)), body_(std::move(body)), limiter_(std::move(limiter)), pool_(std::move(pool)) {}
  network::ReadResult Read(std::span<char> buf) override;
  Status Close() override { return body_->Close(); }

 private:
  ContextPtr ctx_;
  std::unique_ptr<network::BodyReader> body_;
  std::shared_ptr<network::SpeedLimiter> limiter_;  // may be null
  std::shared_ptr<WebSeedSourcePool> pool_;
};

// A body that runs a release function (once) when closed.
class WebSeedReleasingBody final : public network::BodyReader {
 public:
  WebSeedReleasingBody(std::unique_ptr<network::BodyReader> body, WebSeedRelease release)
      : body_(std::move(body)), release_(std::move(release)) {}
  ~WebSeedReleasingBody() override { (void)Close(); }
  network::ReadResult Read(std::span<char> buf) override { return body_->Read(buf); }
  Status Close() override;
  network::BodyReader* Inner() const { return body_.get(); }

 private:
  std::unique_ptr<network::BodyReader> body_;
  WebSeedRelease release_;
  std::once_flag once_;
  Status close_status_;
};

}  // namespace qorv::torrent
