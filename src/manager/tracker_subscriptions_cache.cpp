// The cache file of the tracker subscription updater.

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/file_util.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/time_format.h"
#include "manager/tracker_subscriptions.h"

namespace qorv::manager {
namespace {

// The file's layout version; any other value makes a file unusable.
constexpr int64_t kCacheVersion = 1;
// The directory may be listed by other users, but the file is readable by its owner only: source
// URLs are written in full as object keys, and their path or query may carry an access key.
constexpr mode_t kCacheDirMode = 0755;
constexpr mode_t kCacheFileMode = 0600;

// Reads at most `limit` + 1 bytes; nullopt when the file does not exist.
Result<std::optional<std::string>> readBounded(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::FromErrno(errno, "open " + path));
  }
  std::string data;
  char buf[64 * 1024];
  Status st = Ok();
  // The size is checked before each read, so the data can pass `limit` by up to one buffer. With
  // the 4 MiB cache limit, 64 full reads reach the limit exactly and one more tells a file of that
  // size from a longer one; the caller rejects the longer one by its size.
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(Error::FromErrno(errno, "read " + path));
      // Leaves the loop instead of returning, so the descriptor is still closed below.
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!st) return Fail(st.error());
  return std::optional<std::string>(std::move(data));
}

}  // namespace

// Builds a complete map first and swaps it into entries_ at the end, so a failure at any step
// leaves entries_ as it was. A blank path or a file that does not exist counts as an empty cache,
// not as an error.
Status TrackerSubscriptionUpdater::loadCache() {
  if (TrimSpace(cache_path_).empty()) return Ok();
  auto data = readBounded(cache_path_, kMaxSubscriptionCacheBytes);
  if (!data) return Fail(data.error());
  if (!*data) return Ok();
  if ((*data)->size() > kMaxSubscriptionCacheBytes) {
    return Fail(Errorf("Tracker 订阅缓存超过 {} 字节", kMaxSubscriptionCacheBytes));
  }
  auto doc = ParseJson(**data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::New("Tracker 订阅缓存不是 JSON 对象"));
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_number_integer() || version->get<int64_t>() != kCacheVersion) {
    // A missing or non-integer version is reported as 0.
    return Fail(Errorf("不支持的 Tracker 订阅缓存版本: {}",
                       version != doc->end() && version->is_number_integer() ? version->get<int64_t>() : 0));
  }
  std::map<std::string, Entry> entries;
  if (auto sources = doc->find("sources"); sources != doc->end() && sources->is_object()) {
    for (const auto& [source, value] : sources->items()) {
      if (!value.is_object()) continue;
      DecodeErrors errs;
      std::vector<std::string> trackers;
      std::string updated;
      ReadField(value, "trackers", trackers, errs);
      ReadField(value, "updated_at", updated, errs);
      // The file's content gets the same checks as a download, and a source left with no usable
      // tracker is dropped without failing the load.
      auto kept = NormalizeTrackerURLs(trackers);
      if (kept.empty()) continue;
      auto when = ParseRFC3339(updated);
      // An unreadable time costs only the timestamp; the trackers are kept.
      entries[source] = Entry{std::move(kept), when ? *when : WallTime{}};
    }
  }
  std::unique_lock lock(mu_);
  entries_ = std::move(entries);
  return Ok();
}

Status TrackerSubscriptionUpdater::saveCache() const {
  if (TrimSpace(cache_path_).empty()) return Ok();
  Json sources = Json::object();
  {
    // The shared lock covers only the copy into JSON. Directory creation and the write below run
    // without it, as mu_ must not be held during file work.
    std::shared_lock lock(mu_);
    for (const auto& [source, entry] : entries_) {  // a std::map: ascending byte order
      Json e = Json::object();
      e["trackers"] = entry.trackers;
      e["updated_at"] = FormatRFC3339Nano(entry.updated_at);
      sources[source] = std::move(e);
    }
  }
  Json doc = Json::object();
  doc["version"] = kCacheVersion;
  doc["sources"] = std::move(sources);
  if (auto st = MakeDirs(DirName(cache_path_), kCacheDirMode); !st) return st;
  // Replaced by rename: a crash mid-write must not cost every cached list.
  return WriteFileAtomic(cache_path_, DumpIndented(doc), kCacheFileMode);
}

}  // namespace qorv::manager
