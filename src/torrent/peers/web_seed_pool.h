#pragma once
// A task's web-seed sources (BEP 19 servers holding the torrent's files)
// and the state the web-seed transport shares between its requests: the
// rotation counter, the received-byte counter, the permits for exchanges
// with sources and for the one parallel extent, the file lengths of the
// torrent, and which source served which byte range, so that a piece that
// fails its hash can be pinned on the source that sent it. A source pinned
// that way is tried after every unpinned one ("rotated out") but never
// dropped, so one bad mirror cannot get every source given up.
//
// Threads: built by the download engine when it adds a task (SetInfo and
// SetLogicalBase before the pool is shared); afterwards every method may
// be called from any thread (the gateway's connections, segment workers,
// the alert pump, the statistics).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "network/http_client.h"

namespace libtorrent {
class torrent_info;
}

namespace qorv::torrent {

// Sources per task, and so exchanges with sources at once.
inline constexpr int kMaxWebSeedSources = 8;

// 0 becomes 1; 1..8 are kept; anything else is refused.
Result<int> NormalizeWebSeedConnectionLimit(int limit);

// Gives back a permit exactly once however often it is called; an empty
// one does nothing.
using WebSeedRelease = std::function<void()>;
WebSeedRelease OnceRelease(std::function<void()> fn);

// A counting semaphore whose wait ends with its context. A semaphore of
// capacity 0 never waits and its permits do nothing.
class WebSeedSlots {
 public:
  explicit WebSeedSlots(int permits);
  // Fails with the context's cause when it ends first.
  Result<WebSeedRelease> Acquire(const ContextPtr& ctx);
  int Available() const;

 private:
  void give();

  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int available_;  // guarded by mu_
};

// One usable web-seed URL: `directory` when it ends with "/" (a folder URL
// under which the torrent's paths are appended).
struct WebSeedSource {
  std::string base;
  bool directory = false;

  // The engine's request re-aimed at this source: base + suffix for a
  // folder source, base alone for a file source; same method, headers and
  // context, the host taken from the new URL. "WebSeed 地址无效: %q" when
  // the target is no http(s) URL with a host.
  Result<network::Request> Request(const network::Request& in, std::string_view suffix) const;
};

class WebSeedSourcePool {
 public:
  // Null when the limit is not positive, the list is empty or no URL
  // qualifies. The limit is capped at 8; a multi-file torrent takes only
  // folder URLs; URLs are taken in order until the limit. The URLs come
  // already cleaned (http or https with a host, no duplicates). A URL on a
  // loopback or private address that carries a query string never
  // qualifies: a stranger's torrent must not steer requests with
  // parameters at this machine or its network.
  static std::shared_ptr<WebSeedSourcePool> New(const std::vector<std::string>& urls, int limit, bool multi_file);

  // The URL the engine is given (the first folder source, or the first
  // source): replaced by the gateway's URL when the gateway serves it.
  void SetLogicalBase(std::string base, bool directory);
  const std::string& LogicalBase() const { return logical_base_; }
  // The suffix of `url_text` under the logical URL: the rest for a folder
  // logical URL, empty for an exact file match; nullopt otherwise.
  std::optional<std::string> LogicalSuffix(std::string_view url_text) const;

  // Fills the file lengths from the torrent: keyed by the file's path as
  // the engine appends it to a folder URL (name/path..., unescaped), or by
  // "" when the logical URL is a file URL.
  void SetInfo(const libtorrent::torrent_info& info);
  void SetFileLength(std::string key, int64_t length) { file_lengths_[std::move(key)] = length; }
  // The length of the file a request suffix names (cut at "?" or "#",
  // percent-decoded); nullopt for an unknown file or a non-positive length.
  std::optional<int64_t> FileLength(std::string_view suffix) const;
  // The key of a request suffix (see FileLength).
  std::string FileKey(std::string_view suffix) const;

  const std::vector<WebSeedSource>& Sources() const { return sources_; }
  size_t Size() const { return sources_.size(); }
  std::vector<std::string> ActiveURLs() const;
  bool ParallelEnabled() const { return sources_.size() >= 2; }

  int64_t Received() const { return received_.load(); }
  void AddReceived(int64_t n) { received_.fetch_add(n); }
  // The rotation counter's value before incrementing, modulo the sources.
  size_t NextIndex();
  // The sources to try for a request starting at `start`: every source
  // once, in rotation order from `start`, the sources with the fewest hash
  // strikes first.
  std::vector<size_t> TryOrder(size_t start) const;

  Result<WebSeedRelease> AcquireTransfer(const ContextPtr& ctx) { return transfer_slots_.Acquire(ctx); }
  Result<WebSeedRelease> AcquireParallel(const ContextPtr& ctx) { return parallel_slots_.Acquire(ctx); }
  int AvailableTransfers() const { return transfer_slots_.Available(); }
  int AvailableParallel() const { return parallel_slots_.Available(); }

  // Remembers that `source` delivered bytes start..end (inclusive) of the
  // file `key`. The oldest records go first beyond kMaxServedRecords.
  void RecordServed(size_t source, const std::string& key, int64_t start, int64_t end);
  // A piece failed its hash: every source that served a byte of the range
  // gets a strike. Gives the sources struck.
  std::vector<size_t> StrikeServed(const std::string& key, int64_t start, int64_t end);
  int Strikes(size_t source) const;

  static constexpr size_t kMaxServedRecords = 1 << 16;

 private:
  struct Served {
    size_t source;
    std::string key;
    int64_t start, end;
  };
  explicit WebSeedSourcePool(std::vector<WebSeedSource> sources);

  // ---- Set before the pool is shared. ----
  std::vector<WebSeedSource> sources_;
  std::string logical_base_;
  bool logical_directory_ = false;
  std::map<std::string, int64_t, std::less<>> file_lengths_;

  std::atomic<uint64_t> next_{0};
  std::atomic<int64_t> received_{0};
  WebSeedSlots transfer_slots_;
  WebSeedSlots parallel_slots_{1};

  mutable std::mutex served_mu_;
  std::deque<Served> served_;   // guarded by served_mu_
  std::vector<int> strikes_;    // guarded by served_mu_, one per source
};

}  // namespace qorv::torrent
