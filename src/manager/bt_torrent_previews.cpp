// Previews of .torrent files and bytes under tokens, for builds without
// magnet inspectors.

#include "manager/bt_torrent_previews.h"

#include <sys/random.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/quote.h"
#include "torrent/core/error.h"

namespace qorv::manager {

namespace {

constexpr auto kPreviewLifetime = std::chrono::minutes(15);
constexpr size_t kPreviewCapacity = 64;
constexpr size_t kTokenBytes = 16;

Result<std::string> newToken() {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already received until the buffer is full. Other errors end it
  // without a token.
  while (got < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  std::string token;
  // Two hex digits per byte, zero-padded, so 16 bytes always give a token of 32 characters.
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

class TorrentPreviewService final : public BTMetadataService {
 public:
  explicit TorrentPreviewService(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : RealClock()) {}

  Result<BTMetadataPreview> InspectTorrentFile(const std::string& path) override {
    // This early check only spares the parsing. The lock is released again before parsing starts,
    // so Close() can still come in between, and keep() therefore tests closed_ a second time.
    if (auto st = ensureOpen("inspect_torrent_file"); !st) return Fail(st.error());
    auto source = torrent::ParseTorrentFile(path);
    if (!source) return Fail(source.error());
    return keep(std::move(*source), "inspect_torrent_file");
  }

  Result<BTMetadataPreview> InspectTorrentBytes(std::string_view bytes) override {
    if (auto st = ensureOpen("inspect_torrent_bytes"); !st) return Fail(st.error());
    auto source = torrent::ParseTorrentBytes(bytes);
    if (!source) return Fail(source.error());
    return keep(std::move(*source), "inspect_torrent_bytes");
  }

  Result<std::string> StartMagnetInspectionWithOptions(const MagnetInspectionRequest&) override {
    // Tested first so that a closed service reports being closed instead of the missing magnet
    // support.
    if (auto st = ensureOpen("start_magnet_inspection"); !st) return Fail(st.error());
    return Fail(torrent::NewErrorText(torrent::kErrInspectionClient, "start_magnet_inspection", "", "",
                                      "当前版本不支持 magnet 元数据检查"));
  }

  // No inspection is ever started, so there is nothing to wait for: the call returns at once,
  // ignores the context and gives the same error before and after Close().
  Result<BTMetadataPreview> WaitInspection(const ContextPtr&, const std::string& id) override {
    return Fail(inspectionNotFound("wait_inspection", id));
  }

  Status CancelInspection(const std::string& id) override { return Fail(inspectionNotFound("cancel_inspection", id)); }

  Result<BTMetadataPreview> GetPreview(const std::string& token) override {
    std::lock_guard lock(mu_);
    auto entry = liveLocked(token, "get_preview");
    if (!entry) return Fail(entry.error());
    // The preview is copied out while mu_ is still held, because the entry pointer is not valid
    // beyond the lock.
    return (*entry)->preview;
  }

  Result<std::shared_ptr<const torrent::PreviewSource>> ResolvePreview(const std::string& token) override {
    std::lock_guard lock(mu_);
    auto entry = liveLocked(token, "resolve_preview");
    if (!entry) return Fail(entry.error());
    // The caller shares ownership of the source, so it stays usable after the preview is removed,
    // evicted or expired.
    return (*entry)->source;
  }

  void RemovePreview(const std::string& token) override {
    std::lock_guard lock(mu_);
    previews_.erase(token);
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    // Setting the flag and clearing the map under one lock means a keep() that is still parsing
    // cannot add an entry afterwards. Later lookups then report an unknown token, not a closed
    // service.
    closed_ = true;
    previews_.clear();
    return Ok();
  }

 private:
  struct Entry {
    BTMetadataPreview preview;
    std::shared_ptr<const torrent::PreviewSource> source;
  };

  static Error inspectionNotFound(std::string_view operation, const std::string& id) {
    return torrent::NewErrorText(torrent::kErrInspectionNotFound, operation, "", "",
                                 fmt::format("inspection {} 不存在", Quote(id)));
  }

  Status ensureOpen(std::string_view operation) const {
    std::lock_guard lock(mu_);
    if (closed_) {
      return Fail(torrent::NewErrorText(torrent::kErrMetadataServiceClosed, operation, "", "", "metadata service 已关闭"));
    }
    return Ok();
  }

  Result<BTMetadataPreview> keep(torrent::PreviewSource source, std::string_view operation) {
    // The token and the entry are prepared before mu_ is taken, so the lock covers only the work
    // on the map.
    auto token = newToken();
    if (!token) return Fail(torrent::NewError(torrent::kErrEngine, operation, "", "", token.error()));
    Entry entry;
    entry.preview.Token = *token;
    entry.preview.ExpiresAt = clock_->Now() + kPreviewLifetime;
    // The metadata must be copied before the next line moves the whole source away.
    entry.preview.Meta = source.Meta;
    entry.source = std::make_shared<const torrent::PreviewSource>(std::move(source));

    std::lock_guard lock(mu_);
    if (closed_) {
      return Fail(torrent::NewErrorText(torrent::kErrMetadataServiceClosed, operation, "", "", "metadata service 已关闭"));
    }
    const WallTime now = clock_->Now();
    // Expired entries go first, so a live preview is evicted only when 64 live ones remain.
    std::erase_if(previews_, [&](const auto& kv) { return kv.second.preview.ExpiresAt <= now; });
    if (previews_.size() >= kPreviewCapacity) {
      auto first = previews_.begin();
      // The map is ordered by token, not by time, so finding the earliest expiry takes a full
      // scan. With 64 entries one is erased, and the new one brings the count back to 64.
      for (auto it = previews_.begin(); it != previews_.end(); ++it) {
        if (it->second.preview.ExpiresAt < first->second.preview.ExpiresAt) first = it;
      }
      previews_.erase(first);
    }
    // Copied before the entry is moved into the map, and returned in place of a reference that
    // another thread could invalidate.
    BTMetadataPreview out = entry.preview;
    previews_.emplace(*token, std::move(entry));
    return out;
  }

  // The caller must hold mu_ and keep it for as long as it uses the returned pointer, which points
  // into the map.
  Result<const Entry*> liveLocked(const std::string& token, std::string_view operation) {
    auto it = previews_.find(token);
    if (it == previews_.end()) {
      return Fail(torrent::NewErrorText(torrent::kErrPreviewNotFound, operation, "", "",
                                        fmt::format("preview {} 不存在", Quote(token))));
    }
    // The expiry moment itself already counts as expired, as in keep(). The entry is erased here,
    // so a first lookup reports the token as expired and a repeated one as not found.
    if (it->second.preview.ExpiresAt <= clock_->Now()) {
      previews_.erase(it);
      return Fail(torrent::NewErrorText(torrent::kErrPreviewExpired, operation, "", "",
                                        fmt::format("preview {} 已过期", Quote(token))));
    }
    return &it->second;
  }

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> previews_;  // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

}  // namespace

std::unique_ptr<BTMetadataService> NewTorrentPreviewService(BTMetadataServiceDeps, std::shared_ptr<Clock> clock) {
  return std::make_unique<TorrentPreviewService>(std::move(clock));
}

}  // namespace qorv::manager
