#include "remote/ext_manager_backend.h"

#include <mutex>

#include "base/clock.h"
#include "base/quote.h"
#include "base/time_format.h"
#include "manager/download_manager.h"
#include "remote/ext_api_server.h"
#include "torrent/core/error.h"

namespace qorv::remote {
namespace {

constexpr const char* kFilterConflict = "浏览器接管过滤规则已被主程序更新，请重新同步后再保存";

class ManagerExtBackend final : public ExtBackend {
 public:
  ManagerExtBackend(manager::DownloadManager& manager, manager::ManagerHooks hooks)
      : manager_(manager), hooks_(std::move(hooks)) {}

  Status CheckStartAllowed(std::string_view action) const override {
    return hooks_.start_allowed ? hooks_.start_allowed(action) : Ok();
  }
  config::AppSettings Settings() const override { return manager_.Settings().Get(); }

  std::vector<downloader::TaskPtr> Tasks() const override { return manager_.GetTasks(); }
  downloader::TaskPtr Task(const std::string& id) const override { return manager_.GetTask(id); }
  Result<std::string> CreateTask(const std::string& url, const std::string& save_path,
                                 const config::DownloadConfig& options) override {
    auto task = manager_.CreateTask(url, save_path, &options);
    if (!task) return Fail(task.error());
    return (*task)->ID;
  }
  Status StartTask(const std::string& id) override { return manager_.StartTask(id); }
  void PauseTask(const std::string& id) override { manager_.PauseTask(id); }

  // The manager's save, behind its save lock, so the base check and the
  // store are one step against every other settings save; its typed
  // conflict becomes this interface's.
  Result<config::ExtensionTakeoverFilterSettings> SaveExtensionTakeoverFilter(
      const std::string& base_updated_at, const config::ExtensionTakeoverFilterSettings& filter) override {
    auto saved = manager_.SaveExtensionTakeoverFilter(base_updated_at, filter);
    if (!saved) {
      if (saved.error().As<manager::TakeoverFilterConflict>() != nullptr) {
        return Fail(Error::Typed(TakeoverFilterConflict{}, kFilterConflict));
      }
      return Fail(saved.error());
    }
    return saved;
  }

  // The manager has no BitTorrent facade yet: nothing can be created, the
  // metadata operations fail as they do without a metadata service and the
  // task operations as they do without a BitTorrent task manager.
  bool BTAvailableForNewTasks() const override { return false; }
  Result<ExtBTPreview> InspectBTTorrentBytes(std::string_view) override {
    return Fail(metadataUnavailable("inspect_torrent_bytes"));
  }
  Result<std::string> StartBTMagnetInspection(const std::string&, bool) override {
    return Fail(metadataUnavailable("start_magnet_inspection"));
  }
  Result<ExtBTPreview> WaitBTMagnetInspection(const ContextPtr&, const std::string&) override {
    return Fail(metadataUnavailable("wait_magnet_inspection"));
  }
  Status CancelBTMagnetInspection(const std::string&) override {
    return Fail(metadataUnavailable("cancel_magnet_inspection"));
  }
  Result<ExtBTPreview> GetBTMetadataPreview(const std::string&) override {
    return Fail(metadataUnavailable("get_metadata_preview"));
  }
  void RemoveBTMetadataPreview(const std::string&) override {}
  Result<std::vector<std::string>> GetWhatslinkScreenshots(const std::string&) override {
    return Fail(metadataUnavailable("get_whatslink_screenshots"));
  }
  Result<std::vector<torrent::Task>> GetBTTasks() const override { return std::vector<torrent::Task>{}; }
  Result<torrent::Task> GetBTTask(const std::string& id) const override {
    return Fail(torrent::NewErrorText(torrent::kErrTaskNotFound, "get_bt_task", id, "", "BT 任务不存在"));
  }
  Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest&) override {
    return Fail(tasksUnavailable("create_bt_task"));
  }
  Status PauseBTTask(const std::string&) override { return Fail(tasksUnavailable("pause_bt_task")); }
  Status StartBTTask(const std::string&) override { return Fail(tasksUnavailable("start_bt_task")); }

 private:
  static Error metadataUnavailable(std::string_view operation) {
    return torrent::NewErrorText(torrent::kErrMetadataServiceClosed, operation, "", "", "BT 元数据服务未初始化");
  }
  static Error tasksUnavailable(std::string_view operation) {
    return torrent::NewErrorText(torrent::kErrEngine, operation, "", "", "BT 任务管理器未初始化");
  }

  manager::DownloadManager& manager_;
  const manager::ManagerHooks hooks_;
};

}  // namespace

std::shared_ptr<ExtBackend> NewDownloadManagerExtBackend(manager::DownloadManager& manager,
                                                         manager::ManagerHooks hooks) {
  return std::make_shared<ManagerExtBackend>(manager, std::move(hooks));
}

std::unique_ptr<manager::ManagedServer> NewExtensionAPIServer(manager::DownloadManager& manager,
                                                              manager::ManagerHooks hooks) {
  return std::make_unique<ExtensionAPIServer>(NewDownloadManagerExtBackend(manager, std::move(hooks)));
}

}  // namespace qorv::remote
