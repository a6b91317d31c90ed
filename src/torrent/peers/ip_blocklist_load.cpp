// Reading and parsing a blocklist file into a prepared snapshot.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file_util.h"
#include "base/quote.h"
#include "torrent/peers/detail/ip_blocklist_snapshot_builder.h"
#include "torrent/peers/ip_blocklist.h"

namespace qorv::torrent {

namespace {

// Bytes asked of each read; a line may span reads.
constexpr size_t kReadChunkBytes = 1 << 20;
// The range list starts at one range per this many file bytes...
constexpr int64_t kBytesPerRangeEstimate = 24;
// ...but never larger than this before it grows on its own.
constexpr size_t kMaxInitialRanges = 4096;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error lineTooLong() {
  return Wrapf("读取 BT IP blocklist 失败（单行上限 {} KiB）: {}", kMaxIPBlocklistLineBytes >> 10,
               Error::New("token too long"));
}

Error tooLarge() { return Errorf("BT IP blocklist 超过 {} MiB 限制", kMaxIPBlocklistFileBytes >> 20); }

// Collects the ranges of one file, line by line.
class RangeCollector {
 public:
  explicit RangeCollector(int64_t file_size) {
    ranges_.reserve(std::min<size_t>(static_cast<size_t>(file_size / kBytesPerRangeEstimate) + 1,
                                     kMaxInitialRanges));
  }

  // One line without its line feed.
  Status Line(std::string_view line) {
    ++line_no_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_no_ == 1 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    detail::BlocklistLine parsed = detail::parseIPBlocklistLine(line);
    if (parsed.error != detail::BlocklistLineError::kNone) {
      return Fail(Wrapf("解析 BT IP blocklist 第 {} 行失败: {}", line_no_,
                        Error::New(std::string(detail::lineErrorText(parsed.error)))));
    }
    if (!parsed.is_rule) return Ok();
    if (ranges_.size() >= kMaxIPBlocklistRanges) {
      return Fail(Errorf("BT IP blocklist 规则超过 {} 条限制", kMaxIPBlocklistRanges));
    }
    ranges_.push_back(detail::PackedRange{parsed.first, parsed.last, static_cast<uint32_t>(arena_.size()),
                                          static_cast<uint32_t>(parsed.description.size())});
    arena_.append(parsed.description);
    return Ok();
  }

  bool Empty() const { return ranges_.empty(); }
  std::vector<detail::PackedRange>& Ranges() { return ranges_; }
  std::string& Arena() { return arena_; }

 private:
  int line_no_ = 0;
  std::vector<detail::PackedRange> ranges_;
  std::string arena_;
};

// Reads at most kMaxIPBlocklistFileBytes + 1 bytes and hands every line to
// the collector. Gives the number of bytes read.
Result<int64_t> readLines(int fd, RangeCollector& collector) {
  auto chunk = std::make_unique<char[]>(kReadChunkBytes);
  std::string pending;  // the start of a line that continues in the next read
  const int64_t cap = kMaxIPBlocklistFileBytes + 1;
  int64_t total = 0;
  while (total < cap) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kReadChunkBytes, cap - total));
    ssize_t n = ::read(fd, chunk.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapf("读取 BT IP blocklist 失败（单行上限 {} KiB）: {}", kMaxIPBlocklistLineBytes >> 10,
                        Error::FromErrno(errno, "read")));
    }
    if (n == 0) break;
    total += n;
    std::string_view data(chunk.get(), static_cast<size_t>(n));
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      if (nl == nullptr) {
        if (pending.size() + data.size() >= kMaxIPBlocklistLineBytes) return Fail(lineTooLong());
        pending.append(data);
        break;
      }
      const size_t len = static_cast<const char*>(nl) - data.data();
      if (pending.size() + len + 1 > kMaxIPBlocklistLineBytes) return Fail(lineTooLong());
      Status st;
      if (pending.empty()) {
        st = collector.Line(data.substr(0, len));
      } else {
        pending.append(data.substr(0, len));
        st = collector.Line(pending);
        pending.clear();
      }
      if (!st) return Fail(st.error());
      data.remove_prefix(len + 1);
    }
  }
  // A file that grew past the limit while it was read.
  if (total > kMaxIPBlocklistFileBytes) return Fail(tooLarge());
  if (!pending.empty()) {
    if (auto st = collector.Line(pending); !st) return Fail(st.error());
  }
  return total;
}

}  // namespace

Result<std::string> canonicalIPBlocklistPath(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return std::string();
  auto abs = AbsPath(trimmed);
  if (!abs) return Fail(Wrapf("解析 BT IP blocklist 路径失败: {}", abs.error()));
  return *abs;
}

Result<PreparedIPBlocklist> PrepareIPBlocklist(std::string_view path) {
  return PrepareIPBlocklist(path, *RealClock());
}

Result<PreparedIPBlocklist> PrepareIPBlocklist(std::string_view path, const Clock& clock) {
  auto canonical = canonicalIPBlocklistPath(path);
  if (!canonical) return Fail(canonical.error());
  auto snapshot = IPBlocklistSnapshotBuilder::New();
  if (canonical->empty()) return PreparedIPBlocklist{snapshot};

  // Non-blocking, so that a FIFO at the path is refused below instead of
  // waiting for a writer; a regular file reads the same either way.
  Fd file{::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    return Fail(Wrapf("打开 BT IP blocklist 失败: {}", Error::FromErrno(errno, "open " + *canonical)));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    return Fail(Wrapf("读取 BT IP blocklist 状态失败: {}", Error::FromErrno(errno, "stat " + *canonical)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("BT IP blocklist 必须是普通文件"));
  if (st.st_size > kMaxIPBlocklistFileBytes) return Fail(tooLarge());

  RangeCollector collector(st.st_size);
  auto read = readLines(file.fd, collector);
  if (!read) return Fail(read.error());
  if (collector.Empty()) return Fail(Errorf("BT IP blocklist 未包含有效规则；如需禁用请清空路径"));

  detail::normalizeIPBlocklistRanges(collector.Ranges(), collector.Arena());
  IPBlocklistSnapshotBuilder::SetRanges(*snapshot, std::move(collector.Ranges()), std::move(collector.Arena()));
  IPBlocklistSnapshotBuilder::Describe(*snapshot, *canonical, *read, clock.Now(), "");
  return PreparedIPBlocklist{snapshot};
}

}  // namespace qorv::torrent
