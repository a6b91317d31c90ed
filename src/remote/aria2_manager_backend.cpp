#include "remote/aria2_manager_backend.h"

#include "manager/download_manager.h"
#include "manager/panic_safe.h"
#include "remote/aria2_rpc_server.h"
#include "torrent/core/core.h"

namespace qorv::remote {
namespace {

constexpr const char* kActivateGuardName = "Aria2 激活回调";
constexpr const char* kMetadataAction = "启动 BT 元数据操作";

class ManagerBackend final : public Aria2Backend {
 public:
  ManagerBackend(manager::DownloadManager& manager, manager::ManagerHooks hooks)
      : manager_(manager), hooks_(std::move(hooks)) {}

  Status CheckStartAllowed(std::string_view action) const override {
    return hooks_.start_allowed ? hooks_.start_allowed(action) : Ok();
  }
  std::optional<config::AppSettings> Settings() const override { return manager_.Settings().Get(); }
  std::string RPCToken() const override {
    return manager_.Settings().Read([](const config::AppSettings& s) { return s.Aria2RPCToken; });
  }
  // The manager has no BitTorrent task manager or metadata service yet.
  bool HasBitTorrent() const override { return false; }
  std::vector<downloader::TaskPtr> TaskSnapshots() const override { return manager_.GetTasks(); }
  bool HasTaskWithURL(const std::string& url) const override { return !manager_.TaskIDsWithURL(url).empty(); }
  downloader::TaskPtr TaskSnapshot(const std::string& id) const override { return manager_.GetTask(id); }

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

  // The manager has no BitTorrent facade yet: the metadata operations fail
  // as they do without a metadata service, the task operations as they do
  // without a BitTorrent task manager, and there are no BitTorrent tasks.
  Result<std::string> StartBTMagnetInspection(const std::string&, bool) override {
    return Fail(metadataUnavailable("start_magnet_inspection", true));
  }
  Result<Aria2BTPreview> WaitBTMagnetInspection(const ContextPtr&, const std::string&) override {
    return Fail(metadataUnavailable("wait_magnet_inspection", false));
  }
  void CancelBTMagnetInspection(const std::string&) override {}
  Result<Aria2BTPreview> InspectBTTorrentBytes(std::string_view) override {
    return Fail(metadataUnavailable("inspect_torrent_bytes", true));
  }
  void RemoveBTMetadataPreview(const std::string&) override {}
  Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest&) override {
    return Fail(tasksUnavailable("create_bt_task"));
  }
  Status StartBTTask(const std::string&) override { return Fail(tasksUnavailable("start_bt_task")); }
  Status PauseBTTask(const std::string&) override { return Fail(tasksUnavailable("pause_bt_task")); }
  Status DeleteBTTask(const std::string&, bool) override { return Fail(tasksUnavailable("delete_bt_task")); }
  std::vector<torrent::Task> BTTasks() const override { return {}; }
  std::optional<torrent::Task> BTTask(const std::string&) const override { return std::nullopt; }

  void EmitEvent(const std::string& name, const Json& payload) override {
    if (hooks_.emit_event) hooks_.emit_event(name, payload);
  }
  void ActivateWindow() override {
    if (hooks_.activate_window) manager::withRecover(kActivateGuardName, nullptr, hooks_.activate_window);
  }
  void RunInBackground(std::string name, std::function<void()> work) override {
    // The manager always installs the hook; without one the work runs here.
    if (!hooks_.run_in_background) return manager::withRecover(name, nullptr, work);
    hooks_.run_in_background(std::move(name), std::move(work));
  }

 private:
  // Like every metadata operation, an admitted one is admitted first.
  Error metadataUnavailable(std::string_view operation, bool admitted) const {
    if (admitted && hooks_.start_allowed) {
      if (auto st = hooks_.start_allowed(kMetadataAction); !st) {
        return torrent::NewError(torrent::kErrMetadataServiceClosed, operation, "", "", st.error());
      }
    }
    return torrent::NewErrorText(torrent::kErrMetadataServiceClosed, operation, "", "", "BT 元数据服务未初始化");
  }
  static Error tasksUnavailable(std::string_view operation) {
    return torrent::NewErrorText(torrent::kErrEngine, operation, "", "", "BT 任务管理器未初始化");
  }

  manager::DownloadManager& manager_;
  const manager::ManagerHooks hooks_;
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
