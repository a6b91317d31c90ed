#include "manager/hosted_servers.h"

#include "base/logger.h"

namespace qorv::manager {

void HostedServers::Build(DownloadManager& manager, ManagerHooks hooks) {
  if (!aria2_factory_) return;
  hooks.run_in_background = [this](std::string name, std::function<void()> work) {
    threads_.Go(std::move(name), std::move(work));
  };
  aria2_ = aria2_factory_(manager, std::move(hooks));
}

void HostedServers::StartEnabled(const config::AppSettings& settings) {
  if (!aria2_ || !settings.Aria2RPCEnabled) return;
  if (auto st = aria2_->Start(settings.Aria2RPCPort); !st) {
    Logf("[Manager] Aria2 RPC 自动启动失败: {}", st.error());
  }
}

void HostedServers::Stop(std::vector<Error>& errs) {
  if (aria2_) {
    if (auto st = aria2_->Stop(); !st) errs.push_back(Wrapf("停止 Aria2 RPC 服务: {}", st.error()));
  }
  threads_.JoinAll();
}

}  // namespace qorv::manager
