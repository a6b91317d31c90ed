// The remote-control server steps of the manager's construction and
// shutdown.
#include "base/logger.h"
#include "manager/download_manager.h"

namespace qorv::manager {

void DownloadManager::startRemoteServers(const config::AppSettings& settings) {
  if (!aria2_server_factory_) return;
  ManagerHooks hooks;
  hooks.emit_event = [this](const std::string& name, const Json& payload) { emitEvent(name, payload); };
  hooks.activate_window = [this] {
    if (on_activate_) on_activate_();
  };
  hooks.start_allowed = [this](std::string_view action) -> Status {
    if (admission_.OperationsClosed()) return Fail(managerOperationRejected(action));
    return Ok();
  };
  rpc_server_ = aria2_server_factory_(*this, std::move(hooks));
  if (rpc_server_ && settings.Aria2RPCEnabled) {
    if (auto st = rpc_server_->Start(settings.Aria2RPCPort); !st) {
      Logf("[Manager] Aria2 RPC 自动启动失败: {}", st.error());
    }
  }
}

void DownloadManager::stopRemoteServers(std::vector<Error>& errs) {
  if (!rpc_server_) return;
  if (auto st = rpc_server_->Stop(); !st) errs.push_back(Wrapf("停止 Aria2 RPC 服务: {}", st.error()));
}

}  // namespace qorv::manager
