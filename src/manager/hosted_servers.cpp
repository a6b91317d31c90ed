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

ManagedServer* HostedServers::server(HostedServer which) const {
  return which == HostedServer::kAria2RPC ? aria2_.get() : extension_.get();
}

Status HostedServers::StartServer(HostedServer which, const config::AppSettings& settings) {
  ManagedServer* s = server(which);
  if (which == HostedServer::kAria2RPC) {
    if (s == nullptr) return Fail(Error::New("RPC 服务未初始化"));
    return s->Start(settings.Aria2RPCPort);
  }
  if (s == nullptr) return Fail(Error::New("Extension API 服务未初始化"));
  // The server takes its listen address from the settings itself.
  return s->Start(settings.ExtensionAPIPort);
}

Status HostedServers::StopServer(HostedServer which) {
  ManagedServer* s = server(which);
  return s == nullptr ? Ok() : s->Stop();
}

bool HostedServers::ServerRunning(HostedServer which) const {
  const ManagedServer* s = server(which);
  return s != nullptr && s->IsRunning();
}

}  // namespace qorv::manager
