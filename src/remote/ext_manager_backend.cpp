/*
 * Forwards the extension server's backend calls to the download manager and converts what differs
 * between the two: preview records, the conflict error of a filter save, and a created task that
 * is reduced to its ID. Settings and the start check come from the hooks, the rest from the
 * manager. The adapter holds references and adds no locking or caching of its own. The functions
 * at the end wrap it in a shared pointer and build the server around it, either directly or
 * through a factory that also reports the server's address.
 */
#include "remote/ext_manager_backend.h"

#include <mutex>

#include "base/clock.h"
#include "base/quote.h"
#include "base/time_format.h"
#include "config/settings_manager.h"
#include "manager/download_manager.h"
#include "remote/ext_api_server.h"

namespace qorv::remote {
namespace {

// Replaces the manager's own conflict text in SaveExtensionTakeoverFilter.
constexpr const char* kFilterConflict = "浏览器接管过滤规则已被主程序更新，请重新同步后再保存";

class ManagerExtBackend final : public ExtBackend {
 public:
  // hooks.settings must not be null, as it is dereferenced here. settings_ is declared before
  // hooks_ and is therefore bound before `hooks` is moved from; swapping the two members would
  // read a moved-from object.
  ManagerExtBackend(manager::DownloadManager& manager, manager::ManagerHooks hooks)
      : manager_(manager), settings_(*hooks.settings), hooks_(std::move(hooks)) {}

  Status CheckStartAllowed(std::string_view action) const override {
    // Without the hook each action is allowed.
    return hooks_.start_allowed ? hooks_.start_allowed(action) : Ok();
  }
  config::AppSettings Settings() const override { return settings_.Get(); }

  std::vector<downloader::TaskPtr> Tasks() const override { return manager_.GetTasks(); }
  downloader::TaskPtr Task(const std::string& id) const override { return manager_.GetTask(id); }
  // The manager returns the task itself, while this interface promises only the ID. `options` is
  // passed by address and belongs to the caller.
  Result<std::string> CreateTask(const std::string& url, const std::string& save_path,
                                 const config::DownloadConfig& options) override {
    auto task = manager_.CreateTask(url, save_path, &options);
    if (!task) return Fail(task.error());
    return (*task)->ID;
  }
  Status StartTask(const std::string& id) override { return manager_.StartTask(id); }
  void PauseTask(const std::string& id) override { manager_.PauseTask(id); }

  // The manager's save, behind its save lock, so the base check and the
  // store are one step against every other settings save; its conflict
  // becomes this interface's, with this interface's text.
  Result<config::ExtensionTakeoverFilterSettings> SaveExtensionTakeoverFilter(
      const std::string& base_updated_at, const config::ExtensionTakeoverFilterSettings& filter) override {
    auto saved = manager_.SaveExtensionTakeoverFilter(base_updated_at, filter);
    if (!saved) {
      // Only the conflict is rewritten, and it keeps its code so that callers can still tell it
      // apart; other errors pass through as they are.
      if (saved.error().Has(ErrorCode::kConflict)) return Fail(Error::New(ErrorCode::kConflict, kFilterConflict));
      return Fail(saved.error());
    }
    return saved;
  }

  // The manager's BitTorrent facade; its coded errors (the admission
  // refusal and BT_DISABLED among them) pass unchanged.
  bool BTAvailableForNewTasks() const override { return manager_.BTAvailableForNewTasks(); }
  Result<ExtBTPreview> InspectBTTorrentBytes(std::string_view bytes) override {
    return toExt(manager_.InspectBTTorrentBytes(bytes));
  }
  // Packs the two arguments into the manager's request record; the string returned is the
  // inspection id that wait and cancel take.
  Result<std::string> StartBTMagnetInspection(const std::string& magnet_uri, bool allow_public_discovery) override {
    return manager_.StartBTMagnetInspectionWithOptions(
        manager::MagnetInspectionRequest{.MagnetURI = magnet_uri, .AllowPublicDiscovery = allow_public_discovery});
  }
  // Blocks until the manager returns; `ctx` carries the caller's deadline and cancellation.
  Result<ExtBTPreview> WaitBTMagnetInspection(const ContextPtr& ctx, const std::string& inspection_id) override {
    return toExt(manager_.WaitBTMagnetInspectionContext(ctx, inspection_id));
  }
  Status CancelBTMagnetInspection(const std::string& inspection_id) override {
    return manager_.CancelBTMagnetInspection(inspection_id);
  }
  Result<ExtBTPreview> GetBTMetadataPreview(const std::string& token) override {
    return toExt(manager_.GetBTMetadataPreview(token));
  }
  void RemoveBTMetadataPreview(const std::string& token) override { manager_.RemoveBTMetadataPreview(token); }
  Result<std::vector<std::string>> GetWhatslinkScreenshots(const std::string& info_hash) override {
    return manager_.GetWhatslinkScreenshots(info_hash);
  }
  Result<std::vector<torrent::Task>> GetBTTasks() const override { return manager_.GetBTTasks(); }
  Result<torrent::Task> GetBTTask(const std::string& id) const override { return manager_.GetBTTask(id); }
  Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest& request) override {
    return manager_.CreateBTTask(request);
  }
  Status PauseBTTask(const std::string& id) override { return manager_.PauseBTTask(id); }
  Status StartBTTask(const std::string& id) override { return manager_.StartBTTask(id); }

 private:
  // Common end of the three calls that yield a preview. Takes the result by value so that token
  // and metadata can be moved out and a large file list is not copied.
  static Result<ExtBTPreview> toExt(Result<manager::BTMetadataPreview> preview) {
    if (!preview) return Fail(preview.error());
    return ExtBTPreview{.Token = std::move(preview->Token),
                        .ExpiresAt = preview->ExpiresAt,
                        .Meta = std::move(preview->Meta)};
  }

  // Not owned.
  manager::DownloadManager& manager_;
  const config::SettingsManager& settings_;  // the manager's, read-only
  // Kept for the start_allowed callback, which is called on later requests.
  const manager::ManagerHooks hooks_;
};

}  // namespace

// Shared ownership lets the server hold the backend through the interface alone.
std::shared_ptr<ExtBackend> NewDownloadManagerExtBackend(manager::DownloadManager& manager,
                                                         manager::ManagerHooks hooks) {
  return std::make_shared<ManagerExtBackend>(manager, std::move(hooks));
}

// The plain form, for callers that need no access to the concrete server.
std::unique_ptr<manager::ManagedServer> NewExtensionAPIServer(manager::DownloadManager& manager,
                                                              manager::ManagerHooks hooks) {
  return std::make_unique<ExtensionAPIServer>(NewDownloadManagerExtBackend(manager, std::move(hooks)));
}

// The returned function keeps the `built` pointer, so the variable it points to must still exist
// when the factory is run, not just when it is made.
manager::ManagedServerFactory ExtensionAPIServerFactory(ExtensionAPIServer** built) {
  return [built](manager::DownloadManager& manager,
                 manager::ManagerHooks hooks) -> std::unique_ptr<manager::ManagedServer> {
    auto server = std::make_unique<ExtensionAPIServer>(NewDownloadManagerExtBackend(manager, std::move(hooks)));
    // Taken before ownership passes to the caller; the pointer does not keep the server alive.
    if (built != nullptr) *built = server.get();
    return server;
  };
}

}  // namespace qorv::remote
