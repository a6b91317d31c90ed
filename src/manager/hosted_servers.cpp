#include "manager/hosted_servers.h"

#include "base/logger.h"

namespace qorv::manager {

void HostedServers::Build(DownloadManager& manager, ManagerHooks hooks) {
  hooks.run_in_background = [this](std::string name, std::function<void()> work) {
    threads_.Go(std::move(name), std::move(work));
  };
  if (aria2_factory_) aria2_ = aria2_factory_(manager, hooks);
  if (extension_factory_) {
    extension_ = extension_factory_(manager, std::move(hooks));
    if (extension_) events_ = extension_->EventStream();
  }
}

void HostedServers::StartEnabled(const config::AppSettings& settings) {
  if (aria2_ && settings.Aria2RPCEnabled) {
    if (auto st = aria2_->Start(settings.Aria2RPCPort); !st) {
      Logf("[Manager] Aria2 RPC 自动启动失败: {}", st.error());
    }
  }
  if (extension_ && settings.ExtensionAPIEnabled) {
    // The server reads its listen address and port from the settings.
    if (auto st = extension_->Start(0); !st) {
      Logf("[Manager] Extension API 自动启动失败: {}", st.error());
    }
  }
}

void HostedServers::Stop(std::vector<Error>& errs) {
  if (aria2_) {
    if (auto st = aria2_->Stop(); !st) errs.push_back(Wrapf("停止 Aria2 RPC 服务: {}", st.error()));
  }
  if (extension_) {
    if (auto st = extension_->Stop(); !st) errs.push_back(Wrapf("停止 Extension API 服务: {}", st.error()));
  }
  threads_.JoinAll();
}

}  // namespace qorv::manager
