#include "remote/aria2_manager_backend.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/panic_safe.h"
#include "config/settings_manager.h"
#include "manager/download_manager.h"
#include "remote/aria2_rpc_server.h"
#include "torrent/core/core.h"

namespace qorv::remote {
namespace {

constexpr const char* kActivateGuardName = "Aria2 激活回调";
constexpr const char* kMemoryReleaseName = "Aria2 列表内存释放";
// Long enough for the reply that asked for the release (10,000 full
// records take about half a second on a loaded machine) to be encoded,
// written and freed. The wait is cut short once shutdown has begun, which
// joins the release.
constexpr auto kMemoryReleaseDelay = std::chrono::seconds(1);
constexpr auto kMemoryReleaseStep = std::chrono::milliseconds(50);

class ManagerBackend final : public Aria2Backend {
 public:
  ManagerBackend(manager::DownloadManager& manager, manager::ManagerHooks hooks)
      : manager_(manager), settings_(*hooks.settings), hooks_(std::move(hooks)) {}

  Status CheckStartAllowed(std::string_view action) const override {
    return hooks_.start_allowed ? hooks_.start_allowed(action) : Ok();
  }
  std::shared_ptr<const config::AppSettings> Settings() const override { return settings_.Current(); }
  std::string RPCToken() const override {
    return settings_.Read([](const config::AppSettings& s) { return s.Aria2RPCToken; });
  }
  bool HasBitTorrent() const override { return manager_.HasBitTorrent(); }
  std::vector<downloader::TaskPtr> TaskSnapshots() const override { return manager_.GetTasks(); }
  bool HasTaskWithURL(const std::string& url) const override { return !manager_.TaskIDsWithURL(url).empty(); }
  downloader::TaskPtr TaskSnapshot(const std::string& id) const override { return manager_.GetTask(id); }
  std::vector<downloader::TaskPtr> TaskPage(std::span<const downloader::TaskStatus> statuses, int64_t offset,
                                            int64_t num) const override {
    return manager_.TaskPage(statuses, offset, num);
  }
  void VisitTaskPage(std::span<const downloader::TaskStatus> statuses, int64_t offset, int64_t num,
                     const std::function<void(const downloader::DownloadTask&)>& fn) const override {
    manager_.VisitTaskPage(statuses, offset, num, fn);
  }
  std::vector<std::pair<WallTime, std::string>> TaskOrder(
      std::span<const downloader::TaskStatus> statuses) const override {
    return manager_.TaskOrder(statuses);
  }

  // The manager's creation takes no context: its probe runs to its end
  // (bounded by the probe's own time limits) on the request's thread.
  Result<std::string> CreateTask(const ContextPtr&, const std::string& url, const std::string& save_path,
                                 std::unique_ptr<config::DownloadConfig> options) override {
    auto task = manager_.CreateTask(url, save_path, options.get());
    if (!task) return Fail(task.error());
    return (*task)->ID;
  }
  Status StartTask(const std::string& id) override { return manager_.StartTask(id); }
  void PauseTask(const std::string& id) override { manager_.PauseTask(id); }
  Status DeleteTask(const std::string& id, bool delete_file) override {
    return manager_.DeleteTask(id, delete_file);
  }

  // The manager's BitTorrent facade; its coded errors pass unchanged.
  Result<std::string> StartBTMagnetInspection(const std::string& magnet_uri, bool allow_public_discovery) override {
    return manager_.StartBTMagnetInspectionWithOptions(
        manager::MagnetInspectionRequest{.MagnetURI = magnet_uri, .AllowPublicDiscovery = allow_public_discovery});
  }
  Result<Aria2BTPreview> WaitBTMagnetInspection(const ContextPtr& ctx, const std::string& inspection_id) override {
    return toAria2(manager_.WaitBTMagnetInspectionContext(ctx, inspection_id));
  }
  void CancelBTMagnetInspection(const std::string& inspection_id) override {
    (void)manager_.CancelBTMagnetInspection(inspection_id);
  }
  Result<Aria2BTPreview> InspectBTTorrentBytes(std::string_view bytes) override {
    return toAria2(manager_.InspectBTTorrentBytes(bytes));
  }
  void RemoveBTMetadataPreview(const std::string& token) override { manager_.RemoveBTMetadataPreview(token); }
  Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest& request) override {
    return manager_.CreateBTTask(request);
  }
  Status StartBTTask(const std::string& id) override { return manager_.StartBTTask(id); }
  Status PauseBTTask(const std::string& id) override { return manager_.PauseBTTask(id); }
  Status DeleteBTTask(const std::string& id, bool delete_data) override {
    auto deleted = manager_.DeleteBTTask(torrent::DeleteTaskRequest{.ID = id, .DeleteData = delete_data});
    if (!deleted) return Fail(deleted.error());
    return Ok();
  }
  std::vector<torrent::Task> BTTasks() const override {
    auto tasks = manager_.GetBTTasks();
    return tasks ? std::move(*tasks) : std::vector<torrent::Task>();
  }
  std::optional<torrent::Task> BTTask(const std::string& id) const override {
    auto task = manager_.GetBTTask(id);
    if (!task) return std::nullopt;
    return std::move(*task);
  }

  void EmitEvent(const std::string& name, const Json& payload) override {
    if (hooks_.emit_event) hooks_.emit_event(name, payload);
  }
  void ActivateWindow() override {
    if (hooks_.activate_window) (void)RunSafe(kActivateGuardName, hooks_.activate_window);
  }
  void ReleaseMemorySoon() const override {
#if !defined(QORV_ASAN)  // AddressSanitizer's allocator owns the heap
    // One release at a time covers every reply built meanwhile.
    if (!hooks_.run_in_background || release_pending_.exchange(true)) return;
    hooks_.run_in_background(kMemoryReleaseName, [this] {
      for (auto waited = std::chrono::milliseconds(0); waited < kMemoryReleaseDelay; waited += kMemoryReleaseStep) {
        if (!CheckStartAllowed(kMemoryReleaseName)) break;  // shutting down
        std::this_thread::sleep_for(kMemoryReleaseStep);
      }
      release_pending_.store(false);
      // Trimming walks every arena: off the request threads.
      ::malloc_trim(0);
    });
#endif
  }
  void RunInBackground(std::string name, std::function<void()> work) override {
    // The manager always installs the hook; without one the work runs here.
    if (!hooks_.run_in_background) {
      (void)RunSafe(name, work);
      return;
    }
    hooks_.run_in_background(std::move(name), std::move(work));
  }

 private:
  static Result<Aria2BTPreview> toAria2(Result<manager::BTMetadataPreview> preview) {
    if (!preview) return Fail(preview.error());
    return Aria2BTPreview{.Token = std::move(preview->Token), .Meta = std::move(preview->Meta)};
  }

  manager::DownloadManager& manager_;
  const config::SettingsManager& settings_;  // the manager's, read-only
  const manager::ManagerHooks hooks_;
  mutable std::atomic<bool> release_pending_{false};  // a memory release is waiting to run
};

}  // namespace

std::unique_ptr<manager::ManagedServer> NewAria2RPCServer(manager::DownloadManager& manager,
                                                          manager::ManagerHooks hooks) {
  return std::make_unique<Aria2RPCServer>(NewDownloadManagerAria2Backend(manager, std::move(hooks)));
}

std::shared_ptr<Aria2Backend> NewDownloadManagerAria2Backend(manager::DownloadManager& manager,
                                                             manager::ManagerHooks hooks) {
  return std::make_shared<ManagerBackend>(manager, std::move(hooks));
}

}  // namespace qorv::remote
