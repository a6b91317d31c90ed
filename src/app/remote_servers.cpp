#include "app/remote_servers.h"

#include "remote/aria2_manager_backend.h"

namespace qorv::app {

void InstallRemoteServers(manager::DownloadManagerOptions& options) {
  options.aria2_server_factory = remote::NewAria2RPCServer;
}

bool Aria2ServerRunning(const manager::DownloadManager& mgr) {
  const auto* server = mgr.GetRPCServer();
  return server && server->IsRunning();
}

}  // namespace qorv::app
